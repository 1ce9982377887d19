// The database's exceptions: the whole text is fixed at construction, stack trace
// included.
#include <string>

#include "kernel/Database.h"
#include "kernel/StackTrace.h"

Database::Exception::Exception(const std::string& text)
    : message("Exception: " + text + StackTrace::print()) {}

Database::Exception::~Exception() = default;

const char* Database::Exception::what() const noexcept {
  return message.c_str();
}

Database::NotFound::NotFound(const std::string& where, const std::string& what)
    : Exception("NotFound: " + what + " at " + where) {}

Database::WrongType::WrongType(const std::string& where, const std::string& what)
    : Exception("WrongType: " + what + " at " + where) {}
