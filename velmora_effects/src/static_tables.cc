/*
 * Defines the name constants and the lookup maps that turn keys into renderer values. Every map is
 * const, so operator[] does not compile on it and a lookup goes through at() or find(). The maps
 * are built at run time, so a static initialiser in another source file may run before they are
 * filled; the names are plain pointers to literals and have no such order.
 */
#include "velmora_effects/src/static_tables.h"

namespace velmora::tables {

const char* const kFacemeshTemplate = "facemesh_template";
const char* const kClockHandHour = "clock_hand_hour";
const char* const kClockHandMinute = "clock_hand_minute";
const char* const kClockHandSecond = "clock_hand_second";
const char* const kClockHandOrigin = "clock_hand_origin";
const char* const kPreprocess = "preprocess";

const std::map<int, BlurKernelParams> blur_kernel_params = {
    {0, {true, 1.0f, 0.0f, 5.0f, 5}},   {1, {true, 1.0f, 0.0f, 10.0f, 9}},  {2, {true, 1.0f, 0.0f, 13.0f, 14}},
    {3, {true, 1.0f, 0.0f, 17.0f, 18}}, {4, {true, 1.0f, 0.0f, 21.0f, 24}},
};

const std::map<std::string, uint8_t> gltf_attributes = {
    {"POSITION", 0},    {"NORMAL", 1},      {"TANGENT", 2},     {"BITANGENT", 3},   {"COLOR_0", 4},
    {"COLOR_1", 5},     {"COLOR_2", 6},     {"COLOR_3", 7},     {"INDICIES", 8},    {"TEXCOORD_0", 10},
    {"TEXCOORD_1", 11}, {"TEXCOORD_2", 12}, {"TEXCOORD_3", 13}, {"TEXCOORD_4", 14}, {"TEXCOORD_5", 15},
    {"TEXCOORD_6", 16}, {"TEXCOORD_7", 17},
};

// Matrix codes are 32 plus the side, so 34, 35 and 36 give 4, 9 and 16 components.
const std::map<int, uint8_t> gltf_components = {
    {65, 1}, {2, 2}, {3, 3}, {4, 4}, {34, 4}, {35, 9}, {36, 16},
};

const std::map<int, uint64_t> gltf_filters = {
    {9729, 0},
    {9728, 0x140},
    {9987, 0x280},
};

const std::map<int, uint64_t> gltf_wraps = {
    {10497, 0},
    {33071, 0x0A},
    {33648, 0x05},
};

// bgfx's RGB8 53, RGBA8 59, RGBA16 63.
const std::map<std::tuple<int, int, int>, uint8_t> gltf_image_formats = {
    {{5121, 8, 3}, 53},
    {{5121, 8, 4}, 59},
    {{5123, 16, 4}, 63},
};

const std::map<int, uint64_t> gltf_primitive_modes = {
    {4, 0},
};

}  // namespace velmora::tables
