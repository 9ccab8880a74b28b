// A part below the engine that reads the settings itself: the check must refuse this tree.
#include "GlobalAppState.h"

float VoxelSize() { return Quor::GlobalAppState::GetInstance().s_SDFVoxelSize; }
