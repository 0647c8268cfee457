// A user of the installed library: links libseq_relay and uses an exported type.
#include <apps/version_tag.h>

#include <iostream>

int main() {
    apps::VersionTag tag(1, 2, 3);
    std::cout << tag.text << "\n";
    return tag.text == "1.2.3" ? 0 : 1;
}
