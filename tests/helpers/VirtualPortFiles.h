#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// What the virtual port keeps in its folder, read back the way a person would.
struct JournalLine {
    unsigned long long sequence;
    std::string time;
    unsigned address;
    unsigned value;
};

inline std::vector<JournalLine> readJournal(const std::filesystem::path& folder) {
    std::vector<JournalLine> lines;
    std::ifstream journal(folder / L"journal.txt", std::ios::binary);
    std::string text;
    while (std::getline(journal, text)) {
        std::istringstream fields(text);
        JournalLine line{};
        std::string address, value;
        fields >> line.sequence >> line.time >> address >> value;
        line.address = static_cast<unsigned>(std::stoul(address, nullptr, 16));
        line.value = static_cast<unsigned>(std::stoul(value, nullptr, 16));
        lines.push_back(line);
    }
    return lines;
}

// Points the virtual port of this process at `folder` for the life of the object.
class VirtualPortFolder {
public:
    explicit VirtualPortFolder(const std::filesystem::path& folder) {
        SetEnvironmentVariableW(L"VIRTUALPORT_DIR", folder.c_str());
    }
    ~VirtualPortFolder() { SetEnvironmentVariableW(L"VIRTUALPORT_DIR", nullptr); }
};
