#pragma once

#include <memory>

// The application framework's shared pointer: an atomic count, the last
// holder deletes the object.
template <class T>
using HLMSysSharedPtr = std::shared_ptr<T>;
