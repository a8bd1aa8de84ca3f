#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    std::printf("Usage: %s [-i|-d] [-ini <path>] [-installservice] [/info]\n", argv[0]);
    return 0;
}
