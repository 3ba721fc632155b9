"""The Spanish guide, LEEME.txt: plain text that Notepad on Windows XP opens as it is,
the sections a first-time user needs with what each must say, one word for each thing,
and a first bench that is safe as written: the board unplugged for the first press, mains
named before any load, the relay left open by the right button for each board before the load
has power, and figures that agree with each other.

The programs' own words (the error box, the monitor's title and exit codes) are checked
against the guide where the programs run: Guide.Console and Program.GuideErrorMessages."""

import pathlib
import re
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
GUIDE = SOURCE / "docs" / "LEEME.txt"
WIDEST = 78  # Notepad's window at 640x480 on Windows XP, with no word wrap

FIRST_TIME = "PRIMERA VEZ"
CONNECTIONS = "CONEXIONES (CONECTOR DB-25 DEL PC)"
ERRORS = "MENSAJES DE ERROR"
TRACES = "EL DIAGRAMA DE TIEMPOS Y LAS TRAZAS"
OWN_PROGRAM = "SU PROPIO PROGRAMA CON EL PUERTO VIRTUAL"

# Each section the guide must have, in this order, and what it must say (compared with
# the lines joined, so that rewrapping a paragraph changes nothing).
SECTIONS = {
    FIRST_TIME: [
        "Extraiga el zip entero", "puerto-virtual\\monitor.exe", "junto al sondarel.exe de la carpeta extraída",
        "Con la placa desconectada del PC", "«Ejecutar como administrador», pulse APAGAR",
        "en las placas de nivel bajo, APAGAR cierra el relé", "al menos 2,4 V", "sin nada en los bornes del relé",
        "también se cierra con el PC apagado o arrancando", "Deje el relé abierto", "El primer clic",
    ],
    "ANTES DE EMPEZAR": [
        "Windows XP con el Service Pack 3, Vista, 7, 8, 10 u 11", "programa de 32 bits", "«Tipo de sistema»",
        "x64 Edition nunca tuvo Service Pack 3 (el último fue el 2)", "extraiga siempre el zip entero",
    ],
    "AVISOS DE WINDOWS": [
        "«Windows protegió su PC»", "«Más información»", "«Ejecutar de todas formas»",
        "«Advertencia de seguridad»",
        "Control de cuentas de usuario", "su editor (quien lo publica) es desconocido", "pulse «Permitir»",
        "-signed.zip", "«Firmas digitales»",
    ],
    "COMPROBAR LA DESCARGA": [
        "Sondarel-1.00-2-win32.zip", "Sondarel-1.00-2-win32-signed.zip", "-win32-signed.sha256", "SHA256SUMS",
        "certutil -hashfile Sondarel-1.00-2-win32.zip SHA256", "Get-FileHash", "desde Windows 7",
        "SHA256 escrito en mayúsculas", "separa las cifras de dos en dos", "Windows XP, que no trae certutil",
    ],
    "INSTALADO CON WINGET O SCOOP": [
        "%USERPROFILE%\\scoop\\apps\\sondarel\\current", "scoop\\shims", "«Scoop Apps»", "scoop update",
        "%LOCALAPPDATA%\\Microsoft\\WinGet\\Packages\\", "Sondarel.Sondarel_",
        "%LOCALAPPDATA%\\Microsoft\\WinGet\\Links",
        "busca la biblioteca en Links", "error 126",
    ],
    "LA VENTANA": ["0x378", "888", "a nivel alto", "a nivel bajo", "en una de nivel bajo, APAGAR lo cierra"],
    "LO QUE SONDAREL NO HACE (A PROPÓSITO)": [
        "No lee el puerto", "al abrirse ni al cerrarse", "conserva el último valor", "el Registro de Windows",
    ],
    "AL ARRANCAR Y AL APAGAR EL PC": [
        "BIOS", "detección de impresoras", "se quedan a nivel alto", "pierde el valor", "suspender o hibernar",
        "una placa de nivel bajo que siga alimentada cierra el relé",
    ],
    CONNECTIONS: [
        "patilla 2", "patillas 18 a 25", "no tiene ninguna patilla de +5 V", "entre 3 V y 5 V", "miliamperios",
        "Mida primero con la placa desconectada", "adaptador de DB-25 a bornes", "H/L", "póngalo en H",
        "Casi todas las placas con optoacoplador y puente JD-VCC son de nivel bajo",
        # Each wiring says what feeds each side and which grounds join.
        "A. Placa de nivel alto", "La fuente alimenta toda la placa",
        "B. Placa de nivel bajo sin JD-VCC", "el optoacoplador no aísla nada",
        "C. Placa de nivel bajo con JD-VCC, con el puente VCC-JD-VCC quitado", "GND junto a IN1: sin conectar",
        "su 0 V no se une ni al PC ni a la fuente 1", "unir cualquiera de ellas al PC deshace el aislamiento",
        "Nunca conecte la bobina", "diodo 1N4007", "el cátodo (la raya) en el +5 V", "rueda libre",
        "Masas unidas: el 0 V de la fuente y la masa del PC", "COM y NO",
    ],
    "LA DIRECCIÓN DEL PUERTO (0x378)": [
        "solo en la dirección 0x378", "Administrador de dispositivos", "Windows XP", "«Mi PC»",
        "«Puertos (COM y LPT)»", "«Puerto de impresora ECP (LPT1)»", "«Recursos»", "«Intervalo de E/S»",
        "el primero debe empezar por 0378", "desactivado en la configuración de la BIOS", "elija 378",
        "SPP o «Normal»", "LPT2 (0x278)", "0x3BC", "tarjetas PCI y PCI Express", "adaptadores de USB a paralelo",
    ],
    "LA BIBLIOTECA DE PUERTOS (inpout32.dll)": [
        # Where the library comes from, named, and where it never should.
        "Phil Gibbons (Highrez)", "Logix4u", "nunca una de las páginas que ofrecen DLL sueltas",
        "versión de 32 bits", "inpoutx64.dll", "C:\\Windows\\SysWOW64", "error 126", "(por ejemplo, Win32 y x64)",
        # The loader's order: the program's folder, the system's folders, PATH.
        "1. la carpeta de sondarel.exe; 2. las carpetas del sistema de Windows",
        "3. las carpetas de la variable PATH",
        "una de PATH no se usa si hay otra en el sistema",
        "«Iniciar en» de un acceso directo",
        # The driver is installed at the first click, not at start-up.
        "hasta la primera pulsación", "1. desconecte la placa de relés del PC", "«Ejecutar como administrador»",
        "3. pulse APAGAR", "4. cierre Sondarel",
        "«Seguridad de Windows» > «Seguridad del dispositivo» > «Aislamiento del núcleo»",
        "«Integridad de memoria»", "controladores vulnerables", "es decisión suya",
    ],
    ERRORS: [
        "No se puede cargar la biblioteca de puertos «inpout32.dll». Motivo: ... (código 126).",
        "No está junto a sondarel.exe: no se copió, o se quedó dentro de una subcarpeta",
        "falta un archivo que la propia biblioteca necesita", "C:\\Windows\\SysWOW64", "la orden sondarel",
        "(código 193)", "(código 1114)", "(otro código)", "Con el código 4551",
        "El archivo «inpout32.dll» no contiene la función «Out32»; no es una biblioteca de puertos compatible. "
        "Motivo: ... (código 127).",
        "Sustitúyalo", "«No se encontró el proceso especificado»: ahí «proceso» quiere decir la función",
    ],
    "NO PASA NADA Y NO SALE NINGÚN MENSAJE": [
        "controlador no llegó a instalarse", "no deja cargar el controlador",
        "copia de prueba de sondarel.exe que está en la carpeta puerto-virtual", "otra dirección", "SPP",
        "cable de masa", "falta la alimentación de VCC", "se activa a nivel bajo", "consume más",
        "desconecte la placa", "polímetro", "patilla 2 y una de las patillas 18 a 25", "al menos 2,4 V",
    ],
    "PROBARLO SIN PUERTO PARALELO: puerto-virtual\\": [
        "puerto virtual", "el historial de escrituras", "No mueve ninguna patilla",
        "Como en un puerto real, el valor se conserva al cerrar los programas; a diferencia de él, también al apagar",
        "pilotos, de D7 a la izquierda a D0 a la derecha", "monitor.exe, el Monitor del puerto virtual",
        # The test runs a copy of the program from the virtual library's folder, so that
        # nothing is copied over a real library and nothing needs deleting afterwards.
        "1. Copie sondarel.exe (cópielo, no lo mueva) dentro de la carpeta puerto-virtual", "Ctrl+C", "Ctrl+V",
        "2. Abra puerto-virtual\\monitor.exe y después puerto-virtual\\sondarel.exe",
        "el piloto de la derecha, D0, se enciende", "Puede dejarla donde está",
        "No copie nunca puerto-virtual\\inpout32.dll junto al sondarel.exe original",
        "PATH se consulta después de las carpetas del sistema",
        "VIRTUALPORT_DIR", "%LOCALAPPDATA%\\VirtualPort", "%APPDATA%\\VirtualPort",
        "«Editar las variables de entorno de esta cuenta»", "«Opciones avanzadas»", "«Variables de entorno»",
        "cierre y vuelva a abrir los dos programas", "UTC", "«Última escritura» la hora local",
        "cierre el monitor y los programas que usen el puerto virtual",
    ],
    TRACES: [
        "diagrama de tiempos", "un intervalo de 10 segundos", "la barra de desplazamiento", "en UTC",
        "hora local", "«Guardar traza...»", "start /wait puerto-virtual\\monitor.exe --vcd traza.vcd",
        "echo %ERRORLEVEL%",
    ],
    OWN_PROGRAM: [
        "Out32 e Inp32", "carpeta de pruebas propia", "Nunca junto a una biblioteca de verdad",
        "ruta completa", "32 bits", "para x86, no para «Any CPU»",
        "C:\\Windows\\SysWOW64\\WindowsPowerShell\\v1.0\\powershell.exe", "0x8007000B", "de una en una",
        "Add-Type", "DllImport", "cierre PowerShell y ábralo de nuevo",
    ],
}

# Words the guide keeps for one thing each, and what it does not say.
NOT_SAID = [
    '"',  # Spanish quotation marks: « »
    "nº", "Nº",  # n.º
    "en alto", "en bajo",  # a nivel alto, a nivel bajo
    "simulado", "lámpara", "proveedor", "colarle", "carpeta de trabajo",
    "biblioteca del puerto", "E/S de puertos", " pin ",
    "línea de órdenes",  # línea de comandos
    "al día con", "barra de abajo",  # se actualiza con, la barra de desplazamiento
    "ventana de 10",  # the diagram's span is an interval: the window is the monitor's
    "su propia carpeta",  # whose? la carpeta de sondarel.exe
    "usuario normal",  # a standard account, or simply not as administrator
]
NOT_SAID_PATTERNS = {
    "historia": r"(?i)\bhistoria\b",  # "historia" of the lines is the diagram; the journal is the "historial"
    "Ohm": r"(?i)ohm\b",  # the Spanish unit is the ohmio (and kiloohmio)
}

# What a user types in a console, quoted as it is typed: the prose rules do not apply.
COMMAND = re.compile(r"^  (start |echo |certutil |Get-FileHash |sigrok-cli |\$|Add-Type |\[|C:\\)")

# Folders where a real port library may be: the virtual one is never to be put there.
REAL_LIBRARY_PLACES = ["junto a sondarel.exe", "carpeta de sondarel.exe", "misma carpeta que sondarel.exe",
                       "System32", "SysWOW64", "carpeta del sistema", "carpetas del sistema", "PATH"]

# The least a data line gives at its high level, as the guide states it.
PORT_HIGH_AT_LEAST = 2.4

# The button that opens the relay on each kind of board: its input's level is D0's.
OPENS_THE_RELAY = {"alto": "APAGAR", "bajo": "ENCENDER"}
PRESS_FOR_A_BOARD = re.compile(r"\b(APAGAR|ENCENDER) (?:si (?:la placa )?es de|con una (?:placa )?de) nivel (alto|bajo)")


def read_guide():
    raw = GUIDE.read_bytes()
    text = raw[3:].decode("utf-8") if raw.startswith(b"\xef\xbb\xbf") else raw.decode("cp1252")
    return raw, text


def sections(text):
    """Each heading (a line underlined with dashes of its own length) with its lines."""
    lines = text.split("\r\n")
    found, current = {}, None
    for line, below in zip(lines, lines[1:] + [""]):
        if below and set(below) == {"-"} and len(below) == len(line):
            current = found.setdefault(line, [])
        elif current is not None and not set(line) <= {"-"}:
            current.append(line)
    return found


def joined(lines):
    return " ".join(" ".join(lines).split())


def paragraphs(lines):
    """The lines between blank lines, each run joined."""
    found, current = [], []
    for line in lines + [""]:
        if line.strip():
            current.append(line)
        elif current:
            found.append(joined(current))
            current = []
    return found


def sentences(said):
    return re.split(r"(?<=[.;:])\s+", said)


def prose(text):
    """The guide without the commands it quotes."""
    return [line for line in text.split("\r\n") if not COMMAND.match(line)]


def number(figure):
    return float(figure.replace(",", "."))


class Guide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.raw, cls.text = read_guide()
        cls.sections = sections(cls.text)

    def test_is_plain_text_notepad_on_windows_xp_opens(self):
        self.assertTrue(self.raw.startswith(b"\xef\xbb\xbf"), "UTF-8 with a byte-order mark, or Notepad guesses")
        self.assertNotIn(b"\n", self.raw.replace(b"\r\n", b""), "CRLF line ends only")
        self.assertNotIn(b"\r", self.raw.replace(b"\r\n", b""), "CRLF line ends only")
        self.assertTrue(self.raw.endswith(b"\r\n"), "the last line ends too")
        self.text.encode("cp1252")  # every character in the faces Notepad uses on XP
        for number, line in enumerate(self.text.split("\r\n"), 1):
            with self.subTest(line=number):
                self.assertLessEqual(len(line), WIDEST, line)
                self.assertNotIn("\t", line, "tabs line up differently in other editors")
                self.assertEqual(line, line.rstrip(), "no trailing blanks")

    def test_checkout_and_package_keep_the_line_ends(self):
        # Git would otherwise turn CRLF into the checkout's own line ends, and the package
        # is made from the checkout's bytes.
        rules = (SOURCE / ".gitattributes").read_text(encoding="utf-8").splitlines()
        kept = [rule for rule in rules if rule.split()[:1] == ["docs/LEEME.txt"]]
        self.assertTrue(kept and set(kept[-1].split()[1:]) & {"-text", "binary", "eol=crlf"}, rules)

    def test_has_each_section_in_order_with_what_it_must_say(self):
        self.assertEqual([h for h in self.sections if h in SECTIONS], list(SECTIONS), "sections and their order")
        self.assertEqual(next(iter(self.sections)), FIRST_TIME, "the first-time path comes first")
        for heading, needed in SECTIONS.items():
            said = joined(self.sections.get(heading, []))
            for phrase in needed:
                with self.subTest(section=heading, phrase=phrase):
                    self.assertIn(phrase, said)

    def test_names_all_three_variables_of_the_state_folder(self):
        said = joined(self.text.split("\r\n"))
        for variable in ["VIRTUALPORT_DIR", "LOCALAPPDATA", "APPDATA"]:
            with self.subTest(variable):
                self.assertRegex(said, rf"(?<![A-Z_]){variable}(?![A-Z_])")

    def test_keeps_one_word_for_each_thing(self):
        said = joined(prose(self.text))
        for word in NOT_SAID:
            with self.subTest(word=word):
                self.assertNotIn(word, said)
        for word, pattern in NOT_SAID_PATTERNS.items():
            with self.subTest(word=word):
                self.assertNotRegex(said, pattern)
        # "registro" is the data register; the Windows Registry has its own name.
        for found in re.finditer(r"registro", said, re.IGNORECASE):
            around = said[found.start() - 4:found.end() + 11]
            with self.subTest(around=around):
                self.assertRegex(around, r"registro de datos|ese registro|el Registro de Windows")

    def test_every_section_named_in_the_guide_exists(self):
        headings = list(self.sections)
        named = re.findall(r"«([A-ZÁÉÍÓÚÑ][A-ZÁÉÍÓÚÑ ]+)»", joined(self.text.split("\r\n")))
        for name in named:
            with self.subTest(name):
                self.assertTrue(any(h.startswith(name) for h in headings), headings)

    def test_subheadings_are_underlined_to_their_length(self):
        lines = self.text.split("\r\n")
        for number, (line, below) in enumerate(zip(lines, lines[1:]), 1):
            if below and set(below) == {"~"}:
                with self.subTest(line=number):
                    self.assertEqual(len(below), len(line), line)
                    self.assertTrue(line and lines[number - 2] == "" or number == 1, "a blank line before " + line)

    def test_never_puts_the_virtual_library_where_a_real_one_may_be(self):
        said = joined(prose(self.text))
        for sentence in re.split(r"(?<=[.;:])\s+|\s+-\s+", said):
            if "puerto-virtual\\inpout32.dll" not in sentence or sentence.startswith("No "):
                continue
            if re.search(r"\b(?:[CcCc]opie|[Cc]ópiela|[Mm]ueva|[Pp]onga|[Dd]eje)\b", sentence):
                for place in REAL_LIBRARY_PLACES:
                    with self.subTest(sentence=sentence, place=place):
                        self.assertNotIn(place, sentence)


class FirstBench(unittest.TestCase):
    """Read by someone with live hardware that may carry mains: what can be checked of it."""

    @classmethod
    def setUpClass(cls):
        _, cls.text = read_guide()
        cls.lines = cls.text.split("\r\n")
        cls.sections = sections(cls.text)

    def test_warns_of_mains_voltage_before_any_load_is_named_or_connected(self):
        path = self.sections.get(FIRST_TIME, [])
        needed = ["tensión de la red", "230 V", "puede matar", "electricista", "desenchufe la red"]
        warning = next((p for p in paragraphs(path) if all(phrase in p for phrase in needed)), None)
        self.assertIsNotNone(warning, f"the first-time path warns of mains voltage, saying {needed}")
        said = joined(path)
        connected = re.search(r"conéctela a los bornes|conecte la carga", said)
        self.assertIsNotNone(connected, "the first-time path says when a load is connected")
        self.assertLess(said.index(warning), connected.start(), "warned before the load is connected")
        whole = joined(self.lines)
        first_mains_load = re.search(r"\bbomba\b|resistencia calefactora|230 V", whole)
        self.assertGreaterEqual(first_mains_load.start(), whole.index(warning), "no mains load named before it")

    def test_the_first_press_as_administrator_is_made_with_the_board_disconnected(self):
        # On a board that switches on at a low level, APAGAR's 0 closes the relay.
        procedures = []
        for paragraph in paragraphs(self.lines):
            elevated = paragraph.find("«Ejecutar como administrador»")
            press = paragraph.find("pulse APAGAR", elevated)
            if elevated >= 0 and press >= 0:
                procedures.append(paragraph)
                with self.subTest(procedure=paragraph[:70]):
                    self.assertRegex(paragraph[:press], r"placa desconectada|desconecte la placa")
        self.assertTrue(any(p in joined(self.sections.get(FIRST_TIME, [])) for p in procedures),
                        "the first-time path has the first press")

    def test_the_press_that_leaves_the_relay_open_is_the_one_that_opens_it_on_each_board(self):
        # The load is given power next: the other button would close the relay on it.
        found = {}
        for sentence in re.split(r"(?<=[.;])\s+", joined(prose(self.text))):  # a colon leads to the press
            if re.search(r"abiert|\babre\b", sentence):
                for button, level in PRESS_FOR_A_BOARD.findall(sentence):
                    found.setdefault(level, []).append(sentence)
                    with self.subTest(sentence=sentence, level=level):
                        self.assertEqual(button, OPENS_THE_RELAY[level])
        first_time = joined(self.sections.get(FIRST_TIME, []))
        for level in OPENS_THE_RELAY:
            self.assertTrue(any(sentence in first_time for sentence in found.get(level, [])),
                            f"the first-time path says which button leaves the relay open on a board of nivel {level}")

    def test_never_says_a_press_leaves_the_load_off_without_saying_when(self):
        for sentence in sentences(joined(prose(self.text))):
            if re.search(r"\bno (?:se )?enciende\b", sentence):
                with self.subTest(sentence=sentence):
                    self.assertRegex(sentence, r"desconectad|sin la placa|nivel alto")

    def test_the_base_resistor_saturates_the_transistor_for_the_coil_it_names(self):
        said = joined(self.sections.get(CONNECTIONS, []))
        self.assertNotRegex(said, NOT_SAID_PATTERNS["Ohm"], "the unit is the ohmio")
        figure = r"(\d+(?:,\d+)?)"
        port = re.search(rf"la patilla 2 da al menos {figure} V", said)
        resistors = set(re.findall(rf"resistencia de {figure} kiloohmios?", said))
        coil = re.search(rf"bobina de {figure} V de unos {figure} ohmios \(unos {figure} mA\)", said)
        gain = re.search(rf"\(hFE\) de al menos {figure}", said)
        base = re.search(rf"\({figure} V - {figure} V\) / {figure} kiloohmios? = {figure} mA", said)
        for what, found in [("the port's least high level", port), ("the base resistor", resistors),
                            ("the coil's voltage, resistance and current", coil), ("the transistor's least gain", gain),
                            ("the base current worked out", base)]:
            self.assertTrue(found, f"the guide states {what}")
        self.assertEqual(number(port.group(1)), PORT_HIGH_AT_LEAST)
        self.assertEqual(len(resistors), 1, f"one base resistor, not a range: {resistors}")
        resistor = number(resistors.pop())
        high, drop, in_formula, stated_base = map(number, base.groups())
        self.assertEqual((high, in_formula), (PORT_HIGH_AT_LEAST, resistor), "the sum uses the guide's own figures")
        self.assertGreaterEqual(drop, 0.6, "a silicon base-emitter drop")
        base_current = (PORT_HIGH_AT_LEAST - drop) / resistor  # mA, with the resistor in kiloohmios
        self.assertAlmostEqual(stated_base, base_current, delta=0.05)
        volts, ohms, stated_coil = map(number, coil.groups())
        coil_current = volts / ohms * 1000
        self.assertLessEqual(abs(stated_coil - coil_current), 0.1 * coil_current, "the coil's current is its V / R")
        # Saturated with room: twice the base current the least gain needs for the coil.
        self.assertGreaterEqual(base_current * number(gain.group(1)), 2 * coil_current,
                                "the base current times the least gain, against twice the coil current (mA)")

    def test_says_how_to_open_the_hidden_state_folder(self):
        needed = ["tecla de Windows + R", "%LOCALAPPDATA%\\VirtualPort", "%APPDATA%\\VirtualPort", "Aceptar"]
        self.assertTrue(any(all(phrase in p for phrase in needed) for p in paragraphs(self.lines)),
                        f"one paragraph says {needed}")

    def test_names_what_blocks_a_downloaded_program_with_no_way_past(self):
        said = joined(self.sections.get("AVISOS DE WINDOWS", []))
        for phrase in ["Control inteligente de aplicaciones", "los programas y las DLL sin firma",
                       "sin «Ejecutar de todas formas»", "modo S", "Microsoft Store"]:
            with self.subTest(phrase):
                self.assertIn(phrase, said)

    def test_the_powershell_example_first_checks_it_is_32_bit(self):
        lines = self.sections.get(OWN_PROGRAM, [])
        typed = [line.strip() for line in lines if COMMAND.match(line)]
        self.assertIn("[IntPtr]::Size", typed)
        defined = next((i for i, line in enumerate(typed) if line.startswith("Add-Type")), len(typed))
        self.assertLess(typed.index("[IntPtr]::Size"), defined, "checked before the library is used")
        self.assertRegex(joined([line for line in lines if not COMMAND.match(line)]), r"32 bits responde 4")


if __name__ == "__main__":
    unittest.main()
