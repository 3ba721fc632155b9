#include "BindFailureReport.h"

#include <algorithm>
#include <cwctype>
#include <iterator>

namespace {

// FormatMessage inserts: %1 library, %2 entry, %3 the system's reason, %4 its code.
// Both texts say where the library is looked for, in the loader's order, and where the
// guide explains each message.
#define SONDAREL_LOOKED_FOR_AND_CLOSING                                                                   \
    L"Sondarel busca «%1» primero en la carpeta de sondarel.exe, después en las carpetas del sistema de " \
    L"Windows y por último en las de la variable PATH, y usa la primera que encuentra. No la "            \
    L"busca nunca en la carpeta desde la que se inicia (la de «Iniciar en» de un acceso "                 \
    L"directo).%n%n"                                                                                      \
    L"El programa se cerrará.%n%n"                                                                        \
    L"En el apartado «MENSAJES DE ERROR» de LEEME.txt se explica qué hacer."

constexpr const wchar_t kCannotLoad[] =
    L"No se puede cargar la biblioteca de puertos «%1».%n%n"
    L"Motivo: %3 (código %4!lu!).%n%n" SONDAREL_LOOKED_FOR_AND_CLOSING;

constexpr const wchar_t kEntryMissing[] =
    L"El archivo «%1» no contiene la función «%2»; no es una biblioteca de puertos compatible.%n%n"
    L"Motivo: %3 (código %4!lu!).%n%n" SONDAREL_LOOKED_FOR_AND_CLOSING;

#undef SONDAREL_LOOKED_FOR_AND_CLOSING

// The system's own words for an error code, in Spanish where Windows has them, with
// the library's name for its inserts (193 reads "%1 is not a valid Win32 application").
void systemReason(const BindFailure& failure, std::span<wchar_t> reason) {
    constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    // A text may name up to %9; the ones after %1 have nothing to say here.
    DWORD_PTR inserts[9];
    std::fill(std::begin(inserts), std::end(inserts), reinterpret_cast<DWORD_PTR>(L""));
    inserts[0] = reinterpret_cast<DWORD_PTR>(failure.library);
    DWORD length = 0;
    for (DWORD language : {MAKELANGID(LANG_SPANISH, SUBLANG_SPANISH_MODERN), 0}) {
        length = FormatMessageW(flags, nullptr, failure.systemError, language, reason.data(),
                                static_cast<DWORD>(reason.size()), reinterpret_cast<va_list*>(inserts));
        if (length != 0) {
            break;
        }
    }
    // The sentence goes inside ours: no trailing full stop or space.
    while (length > 0 && (iswspace(reason[length - 1]) || reason[length - 1] == L'.')) {
        --length;
    }
    if (length == 0) {
        constexpr wchar_t unknown[] = L"error desconocido";
        std::copy(std::begin(unknown), std::end(unknown), reason.begin());
        return;
    }
    reason[length] = L'\0';
}

}  // namespace

size_t formatBindFailure(const BindFailure& failure, std::span<wchar_t> text) {
    wchar_t reason[512];
    systemReason(failure, reason);

    // Entry names are plain ASCII.
    wchar_t entry[64] = {};
    for (size_t i = 0; failure.entry[i] != '\0' && i + 1 < std::size(entry); ++i) {
        entry[i] = static_cast<wchar_t>(failure.entry[i]);
    }

    DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(failure.library), reinterpret_cast<DWORD_PTR>(entry),
                           reinterpret_cast<DWORD_PTR>(reason), failure.systemError};
    const wchar_t* pattern = failure.stage == BindStage::Load ? kCannotLoad : kEntryMissing;
    return FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, pattern, 0, 0, text.data(),
                          static_cast<DWORD>(text.size()), reinterpret_cast<va_list*>(inserts));
}

void reportBindFailure(HWND owner, const BindFailure& failure) {
    wchar_t text[2048];
    if (formatBindFailure(failure, text) == 0) {
        text[0] = L'\0';
    }
    MessageBoxW(owner, text, L"Sondarel", MB_OK | MB_ICONERROR);
}

int exitCodeFor(const BindFailure& failure) {
    return failure.systemError != 0 ? static_cast<int>(failure.systemError) : 1;
}
