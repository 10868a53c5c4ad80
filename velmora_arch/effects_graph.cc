/*
 * Serves the main graph's text, which is compiled into the program.
 */
#include "velmora_arch/effects_graph.h"

#include "velmora_arch/effects_graph_files.h"

namespace velmora {

std::string_view effects_graph_text() { return graph_files::effects_graph(); }

}  // namespace velmora
