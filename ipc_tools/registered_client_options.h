#pragma once
// The 14 client options that may travel in the connection string, with their value types, in
// registration order (the order they take in every connection string). Filled by the constructor
// and read-only afterwards; make one wherever it is needed.

#include <list>
#include <map>
#include <string>
#include <typeindex>

namespace client_options {

class RegisteredClientOptions {
public:
    RegisteredClientOptions();

    std::map<std::string, std::type_index> option_types;
    std::list<std::string> ordered_names;

private:
    template <typename T>
    void register_option(const std::string& name);
};

}  // namespace client_options
