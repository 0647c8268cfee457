// Entry point of the pyrelay extension module.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(pyrelay, module) {
    module.doc() = "Client of a basecall server: pass raw reads, receive called reads.";
}
