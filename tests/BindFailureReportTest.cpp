// What the user reads when the port library cannot be used.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "BindFailureReport.h"

namespace {

std::wstring textFor(const BindFailure& failure) {
    wchar_t text[2048];
    size_t length = formatBindFailure(failure, text);
    return {text, length};
}

void expectPlacesAndClosing(const std::wstring& text) {
    for (const wchar_t* part : {L"carpeta", L"sistema", L"PATH", L"El programa se cerrará."}) {
        EXPECT_NE(text.find(part), std::wstring::npos) << "missing: " << testing::PrintToString(part);
    }
}

TEST(BindFailureReport, NamesTheLibraryTheReasonAndWhereItIsLookedFor) {
    std::wstring text = textFor({BindStage::Load, L"inpout32.dll", "Out32", ERROR_MOD_NOT_FOUND});
    EXPECT_EQ(text.find(L"No se puede cargar la biblioteca de puertos «inpout32.dll»."), 0u);
    EXPECT_NE(text.find(L"(código 126)"), std::wstring::npos);
    EXPECT_EQ(text.find(L"Out32"), std::wstring::npos) << "the entry is not the problem here";
    expectPlacesAndClosing(text);

    // The system's own reason stands between "Motivo: " and the code, as one clause.
    size_t reason = text.find(L"Motivo: ") + 8;
    size_t code = text.find(L" (código");
    ASSERT_GT(code, reason + 3) << testing::PrintToString(text);
    std::wstring said = text.substr(reason, code - reason);
    EXPECT_NE(said, L"error desconocido");
    EXPECT_EQ(said.find_first_of(L"\r\n"), std::wstring::npos) << testing::PrintToString(said);
    EXPECT_FALSE(iswspace(said.back()) || said.back() == L'.') << testing::PrintToString(said);
}

TEST(BindFailureReport, NamesTheMissingEntry) {
    std::wstring text = textFor({BindStage::LookUp, L"inpout32.dll", "Out32", ERROR_PROC_NOT_FOUND});
    EXPECT_EQ(text.find(L"La biblioteca de puertos «inpout32.dll» no contiene la función «Out32»."), 0u);
    EXPECT_NE(text.find(L"(código 127)"), std::wstring::npos);
    expectPlacesAndClosing(text);
}

TEST(BindFailureReport, ExitCodeIsNeverZero) {
    EXPECT_EQ(exitCodeFor({BindStage::Load, L"inpout32.dll", "Out32", ERROR_BAD_EXE_FORMAT}), 193);
    EXPECT_EQ(exitCodeFor({BindStage::Load, L"inpout32.dll", "Out32", 0}), 1);
}

}  // namespace
