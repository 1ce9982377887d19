// The typed items, made here once for every value type the kernel supports.
#include <string>
#include <utility>

#include "kernel/Database.h"

template <typename T>
Database::Data<T>::Data(T initial) : value(std::move(initial)) {}

template <typename T>
const char* Database::Data<T>::typeName() const {
  return staticTypeName();
}

template <typename T>
Database::GenericData* Database::Data<T>::clone() const {
  return new Data<T>(value);
}

template <typename T>
const char* Database::Data<T>::staticTypeName() {
  // One text per type for the whole process, so every item of T hands out the
  // same pointer; the initialisation is thread-safe.
  static const std::string name(kernel::DataTypeName<T>::text);
  return name.c_str();
}

template class Database::Data<int>;
template class Database::Data<std::string>;
