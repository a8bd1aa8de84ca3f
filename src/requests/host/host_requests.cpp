// The requests answered from this host's own files, processes and programs.
#include "requests/host/file_checks.h"
#include "requests/host/file_compare.h"
#include "requests/host/local_tests.h"
#include "requests/host/text_log.h"
#include "requests/registry.h"

namespace jov {

namespace {

// Each row ties a request name, and for test and action rows a number, to its handler and the
// switch gate it must pass. TEST-FileHash and TEST-ShellScript appear both as test rows and as
// service rows, so both kinds of request reach the same handler. UncPathAt is given a parameter
// index: 1 for most path tests, 2 for TEST-FileCompare.
constexpr TRequestRow kHostRows[] = {
    TestRow("TEST-FolderSize", 4, HandleTestFolderSize, Gate(TestSwitch::FolderSize),
            UncPathAt(1)),
    TestRow("TEST-FileExists", 5, HandleTestFileExists, Gate(TestSwitch::FileExists),
            UncPathAt(1)),
    TestRow("TEST-ExternalPrg", 6, HandleTestExternalPrg, Gate(TestSwitch::External)),
    TestRow("TEST-FileHash", 8, HandleTestFileHash, Gate(TestSwitch::FileCRC), UncPathAt(1)),
    TestRow("TEST-UNC", 10, HandleTestUNC, Gate(TestSwitch::UNC), UncPathAt(1)),
    TestRow("TEST-Process", 16, HandleTestProcess, Gate(TestSwitch::Process)),
    TestRow("TEST-CPU", 20, HandleTestCPU, Gate(TestSwitch::CPUUsage)),
    TestRow("TEST-FileCompare", 21, HandleTestFileCompare, Gate(TestSwitch::CompareFiles),
            UncPathAt(2)),
    TestRow("TEST-CountFiles", 29, HandleTestCountFiles, Gate(TestSwitch::CountFiles),
            UncPathAt(1)),
    // Both forms share one code; the row, not the code, selects the handler.
    TestRow("TEST-TextLog2", 37, HandleTestTextLog2, Gate(TestSwitch::TextLog, gkOperation)),
    TestRow("TEST-TextLog3", 37, HandleTestTextLog3, Gate(TestSwitch::TextLog, gkOperation)),
    TestRow("TEST-ShellScript", 38, HandleTestShellScript,
            Gate(TestSwitch::ShellScript, gkOperation)),
    ActionRow("ACT-ExternalCmd", 3, HandleActionExternalCmd, Gate(ActionSwitch::ExternalCmd)),
    ServiceRow("TEST-FileHash", HandleTestFileHash, Gate(TestSwitch::FileCRC), UncPathAt(1)),
    ServiceRow("GetProcessesList", HandleServiceGetProcessesList,
               Gate(TestSwitch::Process, gkOperation)),
    ServiceRow("TEST-ShellScript", HandleTestShellScript,
               Gate(TestSwitch::ShellScript, gkOperation)),
};

}  // namespace

// The table lives in static storage, so the returned span stays valid for the whole run.
std::span<const TRequestRow> HostRequestRows() {
    return kHostRows;
}

}  // namespace jov
