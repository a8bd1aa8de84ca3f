#include <cstdio>

int main() {
    std::puts("jov_vevazo_x: the desktop window is not built yet");
    return 0;
}
