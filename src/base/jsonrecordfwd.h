// The name of a record's table of fields (base/jsonrecord.h), for headers that hand one out
// without pulling in the whole JSON library.
#pragma once

namespace kiv::json {

template <class T>
class Fields;

}  // namespace kiv::json
