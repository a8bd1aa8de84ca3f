/*
 * Sets the installer hook before ProgramMain runs, then returns its result.
 */
#include "runtime/app.h"
#include "runtime/service_installer.h"

int main(int argc, char** argv) {
    jov::ServiceInstaller = [] { return jov::InstallService(); };
    return jov::ProgramMain(argc, argv);
}
