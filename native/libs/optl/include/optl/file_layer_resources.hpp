// The process-wide key-value map that every local log record carries
// (version, session, operating system and the exam web application's
// metadata). Keys are ordered byte-wise; values are texts.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "optl/state.hpp"

namespace optl {

using FileLayerResources = std::map<std::string, std::string>;

// A copy of the whole map, taken under its lock.
FileLayerResources get_file_layer_resources();
// Stores key -> the value's text, replacing an existing entry.
void insert_file_layer_resource(const Attribute& attribute);
void extend_file_layer_resources(std::vector<Attribute> attributes);
void remove_file_layer_resource(const std::string& key);
void remove_file_layer_resources(const std::set<std::string>& keys);
void clear_file_layer_resources();

}  // namespace optl
