#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include "TestPaths.h"

using Out32Entry = void(__stdcall*)(short, short);
using Inp32Entry = short(__stdcall*)(short);

// A test of the virtual port library beside the test program, loaded by its name as the
// program loads a port library and bound entry by entry.
class VirtualPortLibraryTest : public testing::Test {
protected:
    void SetUp() override {
        library = LoadLibraryW((programFolder() / L"inpout32.dll").c_str());
        ASSERT_NE(library, nullptr);
        out32 = reinterpret_cast<Out32Entry>(reinterpret_cast<void (*)()>(GetProcAddress(library, "Out32")));
        inp32 = reinterpret_cast<Inp32Entry>(reinterpret_cast<void (*)()>(GetProcAddress(library, "Inp32")));
        ASSERT_TRUE(out32 && inp32);
    }

    HMODULE library = nullptr;
    Out32Entry out32 = nullptr;
    Inp32Entry inp32 = nullptr;
};
