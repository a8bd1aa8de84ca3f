/*
 * Entry point that hands the arguments to the GUI main and returns its result.
 */
#include "gui/program.h"

int main(int argc, char** argv) {
    return jov::gui::ProgramMainX(argc, argv);
}
