// The listing of one folder of this host for the server's file browser: the entries of the
// folder with their attributes, sizes and times, folders first.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace jov {

// Attribute bits of a listed entry, as the server reads them.
inline constexpr uint32_t kFileAttrReadOnly = 0x01;  // the owner may not write
inline constexpr uint32_t kFileAttrHidden = 0x02;    // ".name" (not "." and not "..name")
inline constexpr uint32_t kFileAttrSystem = 0x04;    // socket, device or FIFO
inline constexpr uint32_t kFileAttrDirectory = 0x10;
inline constexpr uint32_t kFileAttrArchive = 0x20;  // always set

// The attribute number of an entry from its status (links already followed) and its name.
uint32_t FileListAttributes(const struct stat& st, std::string_view name);

// The folder a request names: an empty text is "/"; a path that is not an existing folder
// (links followed) is cut to its folder part; the result always ends with a separator.
std::string NormalizeListFolder(const std::string& folder);

// The "GetFilesList" reply: "200", the folder, the entry count, the fields per entry, then
// the entries, one field per line. A folder that cannot be read lists nothing.
void ListLocalFiles(std::string& reply, const std::string& params);

// The service request: the listing when any of the file-test switches is on.
void HandleServiceGetFilesList(std::string& reply, const std::string& params);

}  // namespace jov
