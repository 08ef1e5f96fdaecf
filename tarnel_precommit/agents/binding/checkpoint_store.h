// The checkpoint store on the checkpoint branch as the module reaches it: the
// object names of a checkpoint's files, each spelled from the branch as it
// stands when its query runs.
#pragma once

#include <Python.h>

#include <cstddef>
#include <iterator>

#include "adapter/checkpoint_layout.h"

#include "module_state.h"
#include "ref.h"

namespace tarnel::binding {

// How many candidates each file has: one for each tail of the layout.
inline constexpr std::size_t metadata_candidates = std::size(checkpoint::metadata_tails);
inline constexpr std::size_t transcript_candidates = std::size(checkpoint::transcript_tails);

// The object name of candidate `index` of a checkpoint's metadata or
// transcript, built from the module's CHECKPOINT_BRANCH at this moment.
Ref metadata_object_name(const ModuleState& state, PyObject* checkpoint_id, std::size_t index);
Ref transcript_object_name(const ModuleState& state, PyObject* checkpoint_id, std::size_t index);

}  // namespace tarnel::binding
