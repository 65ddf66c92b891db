/*
 * Keeps one process-wide map of resource texts behind a mutex; readers get a copy and can use it
 * without the lock.
 */
#include "optl/file_layer_resources.hpp"

#include <mutex>

namespace optl {
namespace {

// Nothing that holds this lock logs or takes another lock.
std::mutex g_mutex;
FileLayerResources g_resources;

}  // namespace

FileLayerResources get_file_layer_resources() {
  std::lock_guard lock(g_mutex);
  return g_resources;
}

void insert_file_layer_resource(const Attribute& attribute) {
  // Converted before the lock is taken, to keep the locked part short.
  std::string text = attribute_text(attribute.value);
  std::lock_guard lock(g_mutex);
  g_resources.insert_or_assign(attribute.key, std::move(text));
}

// Locks once per attribute, so a concurrent reader may see only part of the list.
void extend_file_layer_resources(std::vector<Attribute> attributes) {
  for (const auto& a : attributes) insert_file_layer_resource(a);
}

void remove_file_layer_resource(const std::string& key) {
  std::lock_guard lock(g_mutex);
  g_resources.erase(key);
}

// One lock covers all keys, so readers see all of them removed or none.
void remove_file_layer_resources(const std::set<std::string>& keys) {
  std::lock_guard lock(g_mutex);
  for (const auto& k : keys) g_resources.erase(k);
}

void clear_file_layer_resources() {
  std::lock_guard lock(g_mutex);
  g_resources.clear();
}

}  // namespace optl
