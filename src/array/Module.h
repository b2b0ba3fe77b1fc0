#pragma once

// The layer kit's module base: a tree of keyed parameters and child modules, filled from a
// checkpoint by a strict update.
//
// A module lists its own parameters and children, in field order, in visit(); the base turns
// that into dotted keys ("encoder.0.conv.weight": child keys joined by ".", list items keyed by
// position). An absent optional child is simply not visited and so contributes no key.
//
//     class Scale : public nn::Module {
//     public:
//         explicit Scale(int64_t channels) : scale(Array::ones({channels})) {}
//         void visit(nn::ModuleVisitor& v) override { v.parameter("scale", scale); }
//         Array scale;
//     };
//
// update() is all-or-nothing: it checks every key first (each parameter receives an array,
// each supplied key names a parameter, each shape is equal) and only then assigns; a failed
// update leaves the module unchanged and throws UpdateError.
//
// Threads: a module tree is built and updated on one thread; afterwards its forward calls only
// read it and may run on any one thread at a time. Modules are not copyable (the tree is held
// by shared_ptr where it is shared).

#include "array/Array.h"

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ostinel::nn {

using array::Array;
using array::Shape;

class Module;

class ModuleVisitor {
public:
    virtual ~ModuleVisitor() = default;
    virtual void parameter(const std::string& key, Array& value) = 0;
    virtual void module(const std::string& key, Module& child) = 0;
};

// The failure of a strict update; the message names the offending key.
class UpdateError : public std::runtime_error {
public:
    enum class Kind { missingParameter, unexpectedKey, shapeMismatch, dtypeMismatch };
    UpdateError(Kind kind, const std::string& key, const std::string& message)
        : std::runtime_error(message), kind_(kind), key_(key) {}
    Kind kind() const { return kind_; }
    const std::string& key() const { return key_; }

private:
    Kind kind_;
    std::string key_;
};

class Module {
public:
    Module() = default;
    virtual ~Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Lists the module's own parameters and child modules, each under its key, in field order.
    // The default lists nothing (a module without parameters, such as an identity layer).
    virtual void visit(ModuleVisitor& visitor);

    // Every parameter of the tree with its dotted key, depth-first in visit order.
    std::vector<std::pair<std::string, Array*>> parameters();
    // Every module of the tree below this one (not this one) with its dotted key.
    std::vector<std::pair<std::string, Module*>> modules();
    // Keys and shapes, for messages and tests.
    std::map<std::string, Shape> parameterShapes();

    // Strict update from a flat map of dotted keys (see the top of this file). Float32 arrays
    // replace float32 parameters; a parameter of another dtype (a quantised layer's packed
    // words) must be given in its own dtype.
    void update(const std::map<std::string, Array>& weights);

    // Evaluation is eager: nothing to force. Kept so that loading code reads naturally.
    void eval() {}
};

// An ordered list of child modules of one type, keyed "0", "1", ... in the tree.
template <typename T>
class ModuleList : public Module {
public:
    ModuleList() = default;

    void visit(ModuleVisitor& visitor) override {
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i]) visitor.module(std::to_string(i), *items[i]);
        }
    }

    size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    T& operator[](size_t i) { return *items.at(i); }
    const T& operator[](size_t i) const { return *items.at(i); }
    void append(std::shared_ptr<T> item) { items.push_back(std::move(item)); }
    void insertFront(std::shared_ptr<T> item) { items.insert(items.begin(), std::move(item)); }

    std::vector<std::shared_ptr<T>> items;
};

}  // namespace ostinel::nn
