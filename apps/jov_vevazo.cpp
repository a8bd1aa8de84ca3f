#include "core/app.h"

int main(int argc, char** argv) {
    return jov::ProgramMain(argc, argv);
}
