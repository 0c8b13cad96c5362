#include <cstdio>

int main() {
    std::printf("orvex_session example\n");
    return 0;
}
