// PNG pictures filtered and deflated on several cores at once. A PNG's pixels
// are one zlib stream, which its library writes on one core; here the rows are
// cut into bands of a fixed size, each band filtered and deflated on its own
// thread with the 32 KiB before it as its dictionary, and the bands' streams
// joined into one (as pigz joins its blocks). The file is a plain PNG: the
// same rows, filters chosen row by row as the library chooses them, a few
// bytes larger at most at the same zlib level (level 1 is deflated by ISA-L's
// igzip instead, far faster for about as many bytes); and, the bands being
// fixed, the same bytes whatever the number of threads.
#pragma once

#include <OpenImageIO/imageio.h>

#include "frontend/output_file.h"
#include "sim/engine/world.h"

namespace velko::frontend {

// Writes world as the PNG that the ImageSpec describes (its size, 8- or 16-bit
// samples, and colourChannels (1 or 3) plus alpha), with every chunk
// OpenImageIO's own PNG writer puts beside the pixels for that picture (colour
// space, ICC profile, resolution, text), deflated at level 0 to 9 (zlib's, but
// igzip's level 1 for 1) on up to threads threads. Every byte goes through file's checked writes. Returns
// false, having written nothing, for a picture it does not take: other sample
// types, or a header the library would write otherwise (the caller then uses
// the library's writer, which also says why it refuses a picture).
bool WritePngInBands(const sim::World& world, const OIIO::ImageSpec& spec, int colourChannels, bool alpha, int level,
                     unsigned threads, OutputFile& file);

}  // namespace velko::frontend
