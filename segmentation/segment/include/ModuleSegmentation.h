// The segmentation library: one process-wide engine that runs a segmentation network (scene classes,
// humans or hands) over camera images. Return codes: 0 success; 1 model folder without a symbol (".json")
// or parameter (".params") file; 3 output size out of range; 4 sizing neither 0 nor 1; 5 no engine (or,
// for Process and the size query, an engine that is not ready); 6 custom normalisation above 1; 7 the
// network could not be created; 8 a model file cannot be opened; 100 nothing found; 104 no image;
// 105 to 108 the network's input, forward pass, output shape or output failed.
#pragma once

#include <cstdint>
#include <string>

#include "QuorSegmentationLibExport.h"

class TessaroLogSystem;

// Model folders under the root: type 0 "/model/sceneSemantic/", 1 "/model/human/", 2 "/model/hands/",
// any other type the root itself. sizing 1 resizes label maps of output modes 1 and 2 and every colour and
// overlay image to outputWidth x outputHeight (241..4095 x 161..2159).
QUOR_SEGMENTATION_API int ModuleSegmentation_Initialization(
    TessaroLogSystem* log, uint16_t deviceType, int sizing, uint16_t outputWidth, uint16_t outputHeight,
    int customNormalisation, const std::string& modelRoot, uint16_t inputWidth, uint16_t inputHeight,
    float meanRed, float meanGreen, float meanBlue, float stdRed, float stdGreen, float stdBlue,
    int outputMode, int optionMode, int modelType, int targetLabel, float threshold, float overlayWeight);

// image: width x height pixels, packed, in pixelFormat (0 RGB, 1 BGR (also any value above 3), 2 RGBA,
// 3 BGRA). outputKind picks what goes to labelMap: 0-2 the label map, 3, 4, 6 the colour image, 5, 7 the
// overlay. Both buffers, when not null, must hold what ModuleSegmentation_GetSegmentationMapSize reports.
QUOR_SEGMENTATION_API int ModuleSegmentation_Process(const unsigned char* image, unsigned char* labelMap,
                                                     float* scores, uint16_t width, uint16_t height,
                                                     int outputKind, unsigned int pixelFormat,
                                                     bool keepHistory);

// width and height: in, the size of the images to be processed (sizing 0); out, the delivered map's size.
// Writes the map's channels, its bytes, and the number of floats the score buffer receives.
QUOR_SEGMENTATION_API int ModuleSegmentation_GetSegmentationMapSize(uint16_t* width, uint16_t* height,
                                                                    uint16_t* channels, int* mapBytes,
                                                                    int* scoreCount);

QUOR_SEGMENTATION_API int ModuleSegmentation_TurnOn();
QUOR_SEGMENTATION_API int ModuleSegmentation_TurnOff();
