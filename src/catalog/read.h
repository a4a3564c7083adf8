// The catalogue reads its YAML through the shared reader in base.
#pragma once

#include "base/yaml.h"

namespace kiv::catalog {

using kiv::DocumentChild;
using kiv::NodeKindName;
using kiv::ReadYaml;
using kiv::ResolvePlainTag;
using kiv::YamlNode;

}  // namespace kiv::catalog
