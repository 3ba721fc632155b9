// The built sondarel.exe's resources, read back with Windows' own functions.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "TestPaths.h"

namespace {

const std::wstring kProgram = (programFolder() / L".." / L".." / L"program" / L"sondarel.exe").wstring();
constexpr WORD kSpanish = MAKELANGID(LANG_SPANISH, SUBLANG_SPANISH_MODERN);

#pragma pack(push, 2)
struct IconGroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
};
struct IconGroup {
    WORD reserved, type, count;
    IconGroupEntry entries[1];
};
#pragma pack(pop)

class ProgramResources : public testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryExW(kProgram.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr) << GetLastError();
    }
    void TearDown() override { FreeLibrary(module); }

    const void* resource(LPCWSTR type, LPCWSTR name, DWORD* size = nullptr) {
        HRSRC found = FindResourceExW(module, type, name, kSpanish);
        if (!found) {
            return nullptr;
        }
        if (size) {
            *size = SizeofResource(module, found);
        }
        return LockResource(LoadResource(module, found));
    }

    HMODULE module = nullptr;
};

TEST_F(ProgramResources, VersionRecordIsOneZeroInSpanish) {
    DWORD ignored = 0;
    std::vector<char> record(GetFileVersionInfoSizeW(kProgram.c_str(), &ignored));
    ASSERT_FALSE(record.empty());
    ASSERT_TRUE(GetFileVersionInfoW(kProgram.c_str(), 0, static_cast<DWORD>(record.size()), record.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0C0A);
    EXPECT_EQ(translation[1], 1200);

    const std::pair<const wchar_t*, const wchar_t*> strings[] = {
        {L"FileVersion", L"1.00"},         {L"ProductVersion", L"1.00"},         {L"ProductName", L"Sondarel"},
        {L"InternalName", L"sondarel.exe"}, {L"OriginalFilename", L"sondarel.exe"},
    };
    for (auto [name, value] : strings) {
        wchar_t* text = nullptr;
        std::wstring path = std::wstring(L"\\StringFileInfo\\0C0A04B0\\") + name;
        ASSERT_TRUE(VerQueryValueW(record.data(), path.c_str(), reinterpret_cast<void**>(&text), &length)) << length;
        EXPECT_EQ(std::wstring(text), value);
    }
    wchar_t* description = nullptr;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\StringFileInfo\\0C0A04B0\\FileDescription",
                               reinterpret_cast<void**>(&description), &length));
    EXPECT_NE(std::wstring(description).find(L"puerto paralelo"), std::wstring::npos);
}

TEST_F(ProgramResources, IconGroupHasThreeImagesAtTheirDepths) {
    auto group = static_cast<const IconGroup*>(resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1)));
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->count, 3);
    const struct {
        int size, colours, bits;
    } wanted[] = {{32, 2, 1}, {32, 16, 4}, {16, 16, 4}};
    for (int i = 0; i < 3; ++i) {
        const IconGroupEntry& entry = group->entries[i];
        EXPECT_EQ(entry.width, wanted[i].size);
        EXPECT_EQ(entry.height, wanted[i].size);
        EXPECT_EQ(entry.colours, wanted[i].colours);
        EXPECT_EQ(entry.bitCount, wanted[i].bits);
        auto image = static_cast<const BITMAPINFOHEADER*>(resource(RT_ICON, MAKEINTRESOURCEW(entry.id)));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->biBitCount, wanted[i].bits);
        EXPECT_EQ(image->biWidth, wanted[i].size);
        EXPECT_EQ(image->biHeight, 2 * wanted[i].size) << "colour bits and transparency mask";
    }
}

TEST_F(ProgramResources, ManifestAsksForThemedControlsInvokerRightsAndPerMonitorDpi) {
    DWORD size = 0;
    auto manifest = static_cast<const char*>(resource(RT_MANIFEST, MAKEINTRESOURCEW(1), &size));
    ASSERT_NE(manifest, nullptr);
    std::string text(manifest, size);
    for (const char* part : {"Microsoft.Windows.Common-Controls", "version=\"6.0.0.0\"", "level=\"asInvoker\"",
                             "PerMonitorV2", "true/pm", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                             "{e2011457-1546-43c5-a5fe-008deee3d3f0}"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
}

BOOL CALLBACK noteLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR languages) {
    reinterpret_cast<std::vector<WORD>*>(languages)->push_back(language);
    return TRUE;
}

BOOL CALLBACK eachName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR languages) {
    EnumResourceLanguagesW(module, type, name, noteLanguage, languages);
    return TRUE;
}

BOOL CALLBACK eachType(HMODULE module, LPWSTR type, LONG_PTR languages) {
    EnumResourceNamesW(module, type, eachName, languages);
    return TRUE;
}

TEST_F(ProgramResources, EveryResourceIsTaggedSpanishSpain) {
    std::vector<WORD> languages;
    EnumResourceTypesW(module, eachType, reinterpret_cast<LONG_PTR>(&languages));
    ASSERT_GE(languages.size(), 6u) << "three icons, a group, the version record and the manifest";
    for (WORD language : languages) {
        EXPECT_EQ(language, kSpanish);
    }
}

}  // namespace
