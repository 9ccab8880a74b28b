// The whole GPU layer in one include (see gpu/README.md).
#pragma once

#include "quorgpu/Annotations.h"
#include "quorgpu/Atomics.h"
#include "quorgpu/Block.h"
#include "quorgpu/Buffer.h"
#include "quorgpu/Constant.h"
#include "quorgpu/Device.h"
#include "quorgpu/Launch.h"
#include "quorgpu/Memory.h"
#include "quorgpu/Status.h"
#include "quorgpu/Stream.h"
#include "quorgpu/Texture.h"
#include "quorgpu/VectorTypes.h"
