#pragma once

#include <QMetaMethod>

namespace orb {

// The method of `meta` that `signature` designates: a normalised signature, the same qualified
// with the class name or preceded by a return type, or a bare method name (its first overload).
// An invalid method, after warnings listing every method of `meta`, when nothing matches.
QMetaMethod vem_findQtMethod(const QMetaObject* meta, const char* signature);

// Logs the call site at critical level when `condition` does not hold; returns `condition`.
bool vem_assert(bool condition, const char* file, int line);

} // namespace orb
