// The zlib segments of a PNG's image data, and the IDAT chunks that join them into one stream.
#include "image/png_segments.h"

#include <cstdlib>
#include <cstring>

enum : size_t {
    small_stream_size = 16384,  // libpng's header names a smaller window for data up to this size
    flush_margin = 16,          // beyond deflateBound, for the flush that ends a segment
    memory_level = 8,
    largest_window_bits = 15,
};

static void add_stream_bytes(idat_assembly* data, const png_byte* bytes, size_t count);

deflater* new_deflater(int strategy)
{
    deflater* d = (deflater*)malloc(sizeof(deflater));
    if (!d)
        return nullptr;
    std::memset(&d->stream, 0, sizeof d->stream);
    if (deflateInit2(&d->stream, png_compression_level, Z_DEFLATED, -(int)largest_window_bits,
                     memory_level, strategy) != Z_OK) {
        free(d);
        return nullptr;
    }
    return d;
}

void free_deflater(deflater* d)
{
    if (!d)
        return;
    deflateEnd(&d->stream);
    free(d);
}

size_t segment_output_capacity(deflater* d, uint64_t length)
{
    return deflateBound(&d->stream, (uLong)length) + flush_margin;
}

// The segments joined in order are the one deflate stream: each is primed
// with the filtered data before it and ends on a byte boundary.
int deflate_segment(deflater* d, const filtered_image* picture, segment* part,
                    const std::atomic<bool>* stopping)
{
    z_stream* stream = &d->stream;
    if (deflateReset(stream) != Z_OK)
        return -1;
    stream_cursor cursor = {picture, &part->chosen, &d->scratch, -1, 0};
    if (part->begin > 0) {
        const size_t primed = part->begin < dictionary_size ? (size_t)part->begin : dictionary_size;
        make_filtered_data(&cursor, part->begin - primed, part->begin, d->block);
        if (deflateSetDictionary(stream, d->block, (uInt)primed) != Z_OK)
            return -1;
    }
    const bool last = part->end == picture->stream_size;
    uLong adler = adler32(0, nullptr, 0);
    stream->next_out = part->output;
    stream->avail_out = (uInt)part->capacity;
    for (uint64_t at = part->begin; at < part->end;) {
        if (stopping->load(std::memory_order_relaxed))
            return -1;
        const size_t count =
            part->end - at < filter_block_size ? (size_t)(part->end - at) : filter_block_size;
        make_filtered_data(&cursor, at, at + count, d->block);
        adler = adler32(adler, d->block, (uInt)count);
        at += count;
        stream->next_in = d->block;
        stream->avail_in = (uInt)count;
        const int flush = at < part->end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        const int result = deflate(stream, flush);
        if (stream->avail_in != 0 || (flush == Z_FINISH ? result != Z_STREAM_END : result != Z_OK))
            return -1;
    }
    part->output_length = stream->total_out;
    part->adler = adler;
    return 0;
}

// For image data of 16 KiB or less the window that libpng's header names is
// the smallest that holds the data (at least 256 bytes); deflate itself needs
// no narrower window, since no match can reach further back than the data
// goes. Then the level bits of the compression level.
void start_image_data(idat_assembly* data, png_structp png, uint64_t stream_size)
{
    data->png = png;
    data->length = 0;
    data->adler = adler32(0, nullptr, 0);
    unsigned window_info = largest_window_bits - 8;
    if (stream_size <= small_stream_size) {
        unsigned half_window = 1u << (window_info + 7);
        while (window_info > 0 && stream_size <= half_window) {
            half_window >>= 1;
            --window_info;
        }
    }
    const unsigned level = png_compression_level;
    const unsigned level_bits = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    png_byte header[2];
    header[0] = (png_byte)(Z_DEFLATED | window_info << 4);
    const unsigned flags = level_bits << 6;
    header[1] = (png_byte)(flags + 31 - ((unsigned)header[0] << 8 | flags) % 31);
    add_stream_bytes(data, header, sizeof header);
}

void add_segment(idat_assembly* data, const segment* part)
{
    add_stream_bytes(data, part->output, part->output_length);
    data->adler = adler32_combine(data->adler, part->adler, (z_off_t)(part->end - part->begin));
}

void finish_image_data(idat_assembly* data)
{
    const uLong adler = data->adler;
    const png_byte trailer[4] = {(png_byte)(adler >> 24), (png_byte)(adler >> 16),
                                 (png_byte)(adler >> 8), (png_byte)adler};
    add_stream_bytes(data, trailer, sizeof trailer);
    if (data->length > 0)
        png_write_chunk(data->png, (png_const_bytep) "IDAT", data->chunk, data->length);
    data->length = 0;
}

static void add_stream_bytes(idat_assembly* data, const png_byte* bytes, size_t count)
{
    while (count > 0) {
        const size_t room = idat_size - data->length;
        const size_t taken = count < room ? count : room;
        std::memcpy(data->chunk + data->length, bytes, taken);
        data->length += taken;
        bytes += taken;
        count -= taken;
        if (data->length == idat_size) {
            png_write_chunk(data->png, (png_const_bytep) "IDAT", data->chunk, idat_size);
            data->length = 0;
        }
    }
}
