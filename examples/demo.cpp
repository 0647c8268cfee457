// Small walk through the library: prints the build's version text.
#include "apps/version_tag.h"

#include <iostream>

int main() {
    std::cout << "seq_relay " << apps::application_version_string() << "\n";
    return 0;
}
