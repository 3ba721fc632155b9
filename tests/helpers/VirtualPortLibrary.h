#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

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

    // Runs portctl in a process of its own, with this test's port folder.
    HANDLE startPortCtl(const std::wstring& arguments) {
        std::wstring command = L"\"" + (programFolder() / L"portctl.exe").wstring() + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
            ADD_FAILURE() << "portctl did not start";
            return nullptr;
        }
        CloseHandle(process.hThread);
        return process.hProcess;
    }

    DWORD runPortCtl(const std::wstring& arguments) {
        HANDLE process = startPortCtl(arguments);
        DWORD exitCode = 0xFFFFFFFF;
        if (process) {
            WaitForSingleObject(process, 60000);
            GetExitCodeProcess(process, &exitCode);
            CloseHandle(process);
        }
        return exitCode;
    }

    HMODULE library = nullptr;
    Out32Entry out32 = nullptr;
    Inp32Entry inp32 = nullptr;
};
