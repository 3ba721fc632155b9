"""The Spanish guide, LEEME.txt: plain text that Notepad on Windows XP opens as it is,
the sections a first-time user needs with what each must say, and one word for each
thing."""

import pathlib
import re
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
GUIDE = SOURCE / "docs" / "LEEME.txt"
WIDEST = 78  # Notepad's window at 640x480 on Windows XP, with no word wrap

# Each section the guide must have, in this order, and what it must say (compared with
# the lines joined, so that rewrapping a paragraph changes nothing).
SECTIONS = {
    "PUESTA EN MARCHA RÁPIDA": [
        "misma carpeta que sondarel.exe", "«Ejecutar como administrador», pulse APAGAR y cierre",
        "APAGAR es el botón de la izquierda y ENCENDER el de la derecha",
    ],
    "LA VENTANA": ["0x378", "888", "a nivel alto", "a nivel bajo"],
    "LO QUE SONDAREL NO HACE (A PROPÓSITO)": [
        "No lee el puerto", "al abrirse ni al cerrarse", "conserva el último valor", "el Registro de Windows",
    ],
    "AL ARRANCAR Y AL APAGAR EL PC": ["BIOS", "detección de impresoras", "pierde el valor"],
    "CONEXIONES (CONECTOR DB-25 DEL PC)": [
        "patilla 2", "patillas 18 a 25", "entre 3,3 V y 5 V", "miliamperios", "transistor", "optoacoplador",
        "fuente de alimentación propia", "Nunca conecte la bobina",
    ],
    "LA DIRECCIÓN DEL PUERTO (0x378)": [
        "solo en la dirección 0x378", "Administrador de dispositivos", "«Puertos (COM y LPT)»", "«Recursos»",
        "«Intervalo de E/S»", "0378-037F", "LPT2 (0x278)", "PCI Express", "adaptadores de USB a paralelo",
    ],
    "LA BIBLIOTECA DE PUERTOS (inpout32.dll)": [
        "versión de 32 bits", "inpoutx64.dll", "C:\\Windows\\SysWOW64", "error 126",
        # The loader's order: the program's folder, the system's folders, PATH.
        "1. la carpeta de sondarel.exe; 2. las carpetas del sistema de Windows",
        "3. las carpetas de la variable PATH",
        "una de PATH no se usa si hay otra en el sistema",
        "«Iniciar en» de un acceso directo",
        # The driver is installed at the first click, not at start-up.
        "hasta la primera pulsación", "«Ejecutar como administrador»", "2. pulse APAGAR", "3. cierre Sondarel",
    ],
    "MENSAJES DE ERROR": [
        "No se puede cargar la biblioteca de puertos «inpout32.dll». Motivo: ... (código 126).",
        "falta un archivo que la propia biblioteca necesita", "C:\\Windows\\SysWOW64",
        "(código 193)", "(código 1114)", "(otro código)",
        "El archivo «inpout32.dll» no contiene la función «Out32»; no es una biblioteca de puertos compatible. "
        "Motivo: ... (código 127).",
        "Sustitúyalo",
    ],
    "NO PASA NADA Y NO SALE NINGÚN MENSAJE": [
        "controlador no llegó a instalarse", "copia de prueba del puerto virtual", "otra dirección",
        "cable de masa", "consume más", "polímetro", "patilla 2 y una de las patillas 18 a 25",
    ],
    "PROBARLO SIN PUERTO PARALELO: puerto-virtual\\": [
        "puerto virtual", "el historial de escrituras", "pilotos", "monitor.exe",
        "PATH se consulta después de las carpetas del sistema", "borre la copia de inpout32.dll",
        "VIRTUALPORT_DIR", "%LOCALAPPDATA%\\VirtualPort", "%APPDATA%\\VirtualPort",
        "UTC", "hora local",
    ],
}

# Words the guide keeps for one thing each, and what it does not say.
NOT_SAID = [
    '"',  # Spanish quotation marks: « »
    "nº", "Nº",  # n.º
    "en alto", "en bajo",  # a nivel alto, a nivel bajo
    "simulado", "lámpara", "proveedor", "colarle", "carpeta de trabajo",
    "biblioteca del puerto", "E/S de puertos", " pin ",
]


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
        self.assertEqual(next(iter(self.sections)), "PUESTA EN MARCHA RÁPIDA", "the quick start comes first")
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
        said = joined(self.text.split("\r\n"))
        for word in NOT_SAID:
            with self.subTest(word=word):
                self.assertNotIn(word, said)
        # "registro" is the data register; the Windows Registry has its own name.
        for found in re.finditer(r"registro", said, re.IGNORECASE):
            around = said[found.start() - 4:found.end() + 11]
            with self.subTest(around=around):
                self.assertRegex(around, r"registro de datos|ese registro|el Registro de Windows")

    def test_every_section_named_in_the_guide_or_the_error_box_exists(self):
        headings = list(self.sections)
        box = (SOURCE / "window" / "BindFailureReport.cpp").read_text(encoding="utf-8")
        named = re.findall(r"«([A-ZÁÉÍÓÚÑ][A-ZÁÉÍÓÚÑ ]+)»", joined(self.text.split("\r\n")) + box)
        self.assertIn("MENSAJES DE ERROR", named, "the error box points to the guide's messages")
        for name in named:
            with self.subTest(name):
                self.assertTrue(any(h.startswith(name) for h in headings), headings)


if __name__ == "__main__":
    unittest.main()
