// The effects graph's input and output streams, as the main graph
// (graphs/effects_graph.pbtxt) declares them and in its order of declaration.
// The C++ side names a graph stream only through these constants; the graph
// texts spell them and effects_graph_config_test holds both to each other.
#ifndef VELMORA_ARCH_GRAPH_STREAMS_H_
#define VELMORA_ARCH_GRAPH_STREAMS_H_

namespace velmora::graph_streams {

// Inputs, written by the graph container.
// The camera frame. (ImageFrame, SBGRA or YCBCR420P over the frame's bytes)
inline constexpr char kInputVideo[] = "input_video";
// The inference switch's select index: 0 low, 1 medium, 2 high. (int)
inline constexpr char kSelectedQuality[] = "selected_quality";
// A copy of the whole settings record, on every settings push. (VelmoraConfig)
inline constexpr char kVelmoraConfig[] = "velmora_config";
// The client's background of effects stream 0. (ImageFrame, SBGRA)
inline constexpr char kBackgroundStream[] = "background_stream";
// The client's background of effects stream 1. (ImageFrame, SBGRA)
inline constexpr char kBackgroundStreamTwo[] = "background_stream_two";

// Outputs, observed or polled by the effects solution.
// The composite of effects stream 0. (ImageFrame, SBGRA)
inline constexpr char kCompositeImage[] = "composite_image";
// The composite of effects stream 1. (ImageFrame, SBGRA)
inline constexpr char kCompositeImageTwo[] = "composite_image_two";
// The gesture label of effects stream 0. (std::string)
inline constexpr char kGestureLabel[] = "gesture_label";
// The gesture label of effects stream 1; nothing reads it. (std::string)
inline constexpr char kGestureLabelTwo[] = "gesture_label_two";
// The segmentation mask at the admitted inference frame's size. (ImageFrame,
// GRAY8)
inline constexpr char kBgMask[] = "bg_mask";
// The be-right-back toggle of effects stream 0. (bool)
inline constexpr char kBrbOut[] = "brb_out";
// The be-right-back toggle of effects stream 1; nothing reads it. (bool)
inline constexpr char kBrbOutTwo[] = "brb_out_two";
// The render flow controller's overload packet, then the inference flow
// controller's; each empty or a bool. (std::pair<Packet, Packet>)
inline constexpr char kOverloadPair[] = "overload_pair";

inline constexpr const char* kInputs[] = {kInputVideo, kSelectedQuality, kVelmoraConfig, kBackgroundStream,
                                          kBackgroundStreamTwo};
inline constexpr const char* kOutputs[] = {kCompositeImage, kCompositeImageTwo, kGestureLabel, kGestureLabelTwo,
                                           kBgMask,         kBrbOut,            kBrbOutTwo,    kOverloadPair};

}  // namespace velmora::graph_streams

#endif  // VELMORA_ARCH_GRAPH_STREAMS_H_
