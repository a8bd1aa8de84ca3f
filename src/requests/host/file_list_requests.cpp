// The file browser's listing of a folder of this host.
#include "requests/host/file_list.h"
#include "requests/registry.h"

namespace jov {

namespace {

constexpr TRequestRow kFileListRows[] = {
    ServiceRow("GetFilesList", HandleServiceGetFilesList,
               GateAny({TestSwitch::FolderSize, TestSwitch::CountFiles, TestSwitch::FileExists,
                        TestSwitch::FileCRC, TestSwitch::CompareFiles, TestSwitch::TextLog},
                       gkOperation)),
};

}  // namespace

std::span<const TRequestRow> FileListRequestRows() {
    return kFileListRows;
}

}  // namespace jov
