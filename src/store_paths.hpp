#pragma once
// The state files of one server, checked at start-up before any is opened: two stores on one
// file, or on files written through the same temporary path ("s.web" and "s.push" both write
// "s.tmp"), or one store's file being another's temporary path, would overwrite each other's
// data. Such paths are refused with a message naming both.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

struct StoreFile {
    std::string store;  // "accounts file", "web sessions file", ...
    std::filesystem::path path;
};

// Nothing when every store writes only its own file and temporary path; else the first clash.
std::expected<void, std::string> check_store_files(const std::vector<StoreFile>& files);
