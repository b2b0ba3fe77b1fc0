/*
 * Flattens a module tree into dotted keys and fills its parameters from a weight map.
 * Module::visit hands a Collector each of the module's own parameters and children, and the
 * Collector recurses into children with a longer prefix, gathering pointers to the tree's live
 * Arrays and Modules. parameters(), modules() and parameterShapes() walk the tree afresh on each
 * call. update() checks every key against that walk before it writes any parameter.
 */
#include "array/Module.h"

#include <set>

namespace ostinel::nn {

namespace {

class Collector : public ModuleVisitor {
public:
    explicit Collector(std::string prefix) : prefix_(std::move(prefix)) {}

    // Holds a pointer to the module's own field, so the entry is usable only while that module
    // lives.
    void parameter(const std::string& key, Array& value) override { parameters.emplace_back(prefix_ + key, &value); }

    // The child is recorded before its descendants, and its inner Collector prefixes keys with the
    // path plus a dot: key "0" under prefix "encoder." gives "encoder.0", and its "conv.weight"
    // becomes "encoder.0.conv.weight".
    void module(const std::string& key, Module& child) override {
        const std::string path = prefix_ + key;
        modules.emplace_back(path, &child);
        Collector inner(path + ".");
        child.visit(inner);
        for (auto& p : inner.parameters) parameters.push_back(std::move(p));
        for (auto& m : inner.modules) modules.push_back(std::move(m));
    }

    std::vector<std::pair<std::string, Array*>> parameters;
    std::vector<std::pair<std::string, Module*>> modules;

private:
    std::string prefix_;
};

}  // namespace

void Module::visit(ModuleVisitor&) {}

std::vector<std::pair<std::string, Array*>> Module::parameters() {
    Collector collector("");
    visit(collector);
    return std::move(collector.parameters);
}

std::vector<std::pair<std::string, Module*>> Module::modules() {
    Collector collector("");
    visit(collector);
    return std::move(collector.modules);
}

std::map<std::string, Shape> Module::parameterShapes() {
    std::map<std::string, Shape> shapes;
    for (auto& [key, value] : parameters()) shapes[key] = value->shape();
    return shapes;
}

void Module::update(const std::map<std::string, Array>& weights) {
    const auto params = parameters();
    // Check everything before assigning anything, so a failed update changes nothing.
    std::set<std::string> taken;
    for (const auto& [key, target] : params) {
        auto it = weights.find(key);
        if (it == weights.end()) {
            throw UpdateError(UpdateError::Kind::missingParameter, key,
                              "Missing parameter \"" + key + "\" in the weights");
        }
        const Array& value = it->second;
        if (value.shape() != target->shape()) {
            throw UpdateError(UpdateError::Kind::shapeMismatch, key,
                              "Shape mismatch for \"" + key + "\": the model expects " + array::shapeText(target->shape()) +
                                  ", the weights hold " + array::shapeText(value.shape()));
        }
        if (value.dtype() != target->dtype()) {
            throw UpdateError(UpdateError::Kind::dtypeMismatch, key,
                              "Type mismatch for \"" + key + "\": the model expects " + array::dtypeName(target->dtype()) +
                                  ", the weights hold " + array::dtypeName(value.dtype()));
        }
        taken.insert(key);
    }
    for (const auto& [key, value] : weights) {
        if (!taken.count(key)) {
            throw UpdateError(UpdateError::Kind::unexpectedKey, key,
                              "Unexpected weight \"" + key + "\": no parameter of the model has this key");
        }
    }
    // Reached only when every parameter has a weight of equal shape and dtype and no key is left
    // over, so at() cannot miss here.
    for (auto& [key, target] : params) *target = weights.at(key);
}

}  // namespace ostinel::nn
