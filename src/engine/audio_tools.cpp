/*
 * Reads, converts, mixes and re-encodes sound by moving PCM in blocks from a `MediaReader`,
 * through a resampler where formats differ, to a callback or an AAC writer. `mix` and `exportM4A`
 * write to a hidden sibling file that takes the real name only after encoding has finished; on an
 * error or a cancel it is removed instead. `compressRecording` and `importAudio` share `exportM4A`
 * and measure what they produced with `duration`. `read` and `exportM4A` turn a reader's
 * `MediaError` into `AudioError`, while `mix` lets it through.
 */
#include "engine/audio_tools.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/media_error.h"
#include "platform/media_reader.h"
#include "platform/regular_file.h"
#include "platform/sound_file.h"
#include "platform/swr_converter.h"
#include "platform/task.h"

namespace quillora::AudioTools {

using audio::AudioFormat;
using audio::MediaError;
using audio::MediaReader;
using audio::PcmBuffer;

// `mix` relies on this being mono, as it works on channel 0 alone.
const AudioFormat& recordFormat() {
    static const AudioFormat format{audio::SampleKind::float32, 48000, 1, false};
    return format;
}

const PcmSettings& pcmSettings() {
    static const PcmSettings settings{};
    return settings;
}

const audio::AacSettings& aacSettings() {
    static const audio::AacSettings settings{48000, 1, 64000};
    return settings;
}

// ---- Converter

Converter::Converter(const AudioFormat& from, const AudioFormat& to, std::unique_ptr<audio::SwrConverter> conv)
    : from_(from), to_(to), conv_(std::move(conv)) {}

Converter::~Converter() = default;

// Gives null when the resampler refuses the pair, so a `Converter` that exists has a `conv_` to
// work with.
std::unique_ptr<Converter> Converter::make(const AudioFormat& from, const AudioFormat& to) {
    auto conv = audio::SwrConverter::make(from, to);
    if (!conv) return nullptr;
    return std::unique_ptr<Converter>(new Converter(from, to, std::move(conv)));
}

// Adds 1024 frames to the plain ratio, since a resampler that keeps state can return more than the
// ratio from one call. For 8000 frames from 16000 to 48000 Hz the result is 8000 × 3 + 1024 =
// 25024.
std::optional<std::uint32_t> Converter::outputCapacity(std::uint32_t frames, double fromRate, double toRate) {
    const double capacity = static_cast<double>(frames) * (toRate / fromRate) + 1024.0;
    // The upper bound is 2^32, which a double holds exactly, so what passes can be truncated to 32
    // bits without overflow. A `fromRate` of zero gives infinity or NaN and is refused here too.
    if (!std::isfinite(capacity) || capacity < 0 ||
        capacity >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()) + 1.0)
        return std::nullopt;
    return static_cast<std::uint32_t>(capacity);
}

std::unique_ptr<PcmBuffer> Converter::convert(const PcmBuffer& input) {
    if (input.frameLength() == 0) return nullptr;
    if (input.format().channels != from_.channels || input.format().sample != from_.sample ||
        input.format().sampleRate != from_.sampleRate)
        return nullptr;
    const auto capacity = outputCapacity(input.frameLength(), from_.sampleRate, to_.sampleRate);
    if (!capacity) return nullptr;
    auto output = PcmBuffer::make(to_, *capacity);
    if (!output || !convert(input, *output)) return nullptr;
    return output;
}

// Requires the same capacity that the allocating overload reserves, so a smaller `output` is
// refused before the resampler sees any input. False need not mean a failure: a short input can
// stay wholly inside the resampler.
bool Converter::convert(const PcmBuffer& input, PcmBuffer& output) {
    if (input.frameLength() == 0 || !(output.format() == to_)) return false;
    if (input.format().channels != from_.channels || input.format().sample != from_.sample ||
        input.format().sampleRate != from_.sampleRate)
        return false;
    const auto capacity = outputCapacity(input.frameLength(), from_.sampleRate, to_.sampleRate);
    if (!capacity || output.capacity() < *capacity) return false;
    return conv_->convert(input, output) && output.frameLength() > 0;
}

// ---- Duration

double duration(const std::filesystem::path& file) {
    // When this look-up gives a usable rate its answer is final, even for zero frames; the media
    // probe runs only otherwise.
    if (auto info = audio::soundFileInfo(file); info && info->sampleRate > 0)
        return info->frames > 0 ? static_cast<double>(info->frames) / info->sampleRate : 0.0;
    const double seconds = MediaReader::probe(file).duration;
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
}

// ---- Reading

double read(const std::filesystem::path& file, const AudioFormat& as, const DeliverFn& deliver,
            const ProgressFn& progress, const CancelledFn& cancelled) {
    std::unique_ptr<MediaReader> reader;
    try {
        reader = std::make_unique<MediaReader>(file);
    } catch (const MediaError& e) {
        throw AudioError::unreadable(e.reason());
    }
    const AudioFormat source = reader->format();
    // The negated comparison also catches a rate that is NaN.
    if (!(source.sampleRate > 0) || !reader->hasAudio()) throw AudioError::noAudio();

    std::unique_ptr<Converter> converter;
    if (!(source == as)) {
        converter = Converter::make(source, as);
        if (!converter) throw AudioError::unreadable("unsupported format");
    }
    // Half a second of source frames, so 22050 at 44100 Hz. A rate below 2 Hz truncates to 0 and
    // is refused below.
    const auto chunkFrames = static_cast<std::uint32_t>(source.sampleRate * 0.5);
    auto chunk = PcmBuffer::make(source, chunkFrames);
    if (!chunk || chunkFrames == 0) throw AudioError::unreadable("memory");

    double offset = 0;
    for (;;) {
        if (cancelled && cancelled()) throw Cancelled{};
        std::uint32_t got = 0;
        try {
            got = reader->read(*chunk, chunkFrames);
        } catch (const MediaError& e) {
            throw AudioError::unreadable(e.reason());
        }
        if (got == 0) break;
        if (converter) {
            auto converted = converter->convert(*chunk);
            if (converted) {
                deliver(*converted, offset);
                // Counted in delivered frames at the target rate, so each offset continues from
                // the chunk before: 24000 frames at 48000 Hz add 0.5 s. A conversion that yields
                // nothing leaves the offset alone.
                offset += converted->frameLength() / as.sampleRate;
            }
        } else {
            deliver(*chunk, offset);
            offset += chunk->frameLength() / as.sampleRate;
        }
        if (progress) progress(reader->fractionRead());
        // A short chunk has already been delivered and is taken as the end of the file.
        if (got < chunkFrames) break;
    }
    // Counts source frames rather than delivered ones, so samples still held by the resampler are
    // included.
    return static_cast<double>(reader->position()) / source.sampleRate;
}

// ---- Writing helpers

namespace {

// A sibling name nobody else uses, so a failed write never leaves a half file under the real name.
std::filesystem::path partialPath(const std::filesystem::path& to) {
    // The process id separates processes and the atomic counter separates calls. In process 812
    // the first name for "audio.m4a" is ".audio.m4a.812-1.part". Using the same folder keeps the
    // later rename within one directory.
    static std::atomic<unsigned> counter{0};
    return to.parent_path() /
           ("." + to.filename().string() + "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".part");
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

// Removes the partial file unless released.
struct PartialFile {
    std::filesystem::path path;
    bool keep = false;
    ~PartialFile() {
        if (!keep) removeQuietly(path);
    }
};

// Call this only after the writer has finished. `keep` is set once the rename has succeeded, so
// after a failure the destructor still removes the partial file.
void commit(PartialFile& partial, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::rename(partial.path, to, ec);
    if (ec) throw MediaError::file("saved", to.filename().string(), ec.message());
    partial.keep = true;
}

// Encodes the sound of `reader` as AAC in M4A at `to` with the M4A preset: the source's rate
// (the nearest the encoder takes) and channels (at most 2), 64 kbit/s mono, 128 kbit/s stereo.
// Returns the frames written (0: nothing decoded, nothing left at `to`).
std::int64_t exportM4A(MediaReader& reader, const std::filesystem::path& to, const std::stop_token& stop) {
    const AudioFormat source = reader.format();
    audio::AacSettings settings;
    settings.channels = std::min(source.channels, 2);
    const int rate = static_cast<int>(source.sampleRate);
    // Stays in force when the source is faster than the whole list. Otherwise the first rate not
    // below the source wins: 22000 Hz gives 22050, and 192000 Hz gives 96000.
    settings.sampleRate = 96000;
    for (int r : {7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000})
        if (r >= rate) {
            settings.sampleRate = r;
            break;
        }
    settings.bitRate = settings.channels == 2 ? 128000 : 64000;
    AudioFormat target{audio::SampleKind::float32, static_cast<double>(settings.sampleRate), settings.channels, false};

    std::unique_ptr<audio::SwrConverter> conv;
    if (!(target == source)) {
        conv = audio::SwrConverter::make(source, target);
        if (!conv) throw AudioError::unreadable("unsupported format");
    }
    const std::uint32_t chunkFrames = static_cast<std::uint32_t>(std::max(1.0, source.sampleRate));  // one second
    auto chunk = PcmBuffer::make(source, chunkFrames);
    // Sized for a full chunk, the largest input the loop passes, so one buffer serves every pass
    // and the flush.
    const auto outCapacity = Converter::outputCapacity(chunkFrames, source.sampleRate, target.sampleRate);
    auto converted = outCapacity ? PcmBuffer::make(target, *outCapacity) : nullptr;
    if (!chunk || !converted) throw AudioError::unreadable("memory");

    // Declared before `writer`, so when something throws the writer is destroyed first and its
    // file is removed afterwards.
    PartialFile partial{partialPath(to)};
    audio::AacWriter writer(partial.path, settings, to.filename().string());
    for (;;) {
        throwIfCancelled(stop);
        std::uint32_t got = 0;
        try {
            got = reader.read(*chunk, chunkFrames);
        } catch (const MediaError& e) {
            throw AudioError::unreadable(e.reason());
        }
        if (got == 0) break;
        if (conv) {
            if (!conv->convert(*chunk, *converted)) throw AudioError::unreadable("unsupported format");
            writer.write(*converted);
        } else {
            writer.write(*chunk);
        }
    }
    // The resampler can still hold the tail of the stream when reading ends; without the flush
    // those samples would be lost.
    if (conv && conv->flush(*converted)) writer.write(*converted);
    // Leaving before `commit` lets `partial` delete its file.
    if (writer.frames() == 0) return 0;
    writer.finish();
    commit(partial, to);
    return writer.frames();
}

std::string lowerExtension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::string lowered;
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // lower "I" to a dotless letter.
    icu::UnicodeString::fromUTF8(ext).toLower(icu::Locale::getRoot()).toUTF8String(lowered);
    return lowered;
}

}  // namespace

// ---- Mixing

void mix(const std::filesystem::path& a, const std::filesystem::path& b, double offsetB, const std::filesystem::path& to,
         std::stop_token stop) {
    MediaReader trackA(a);
    MediaReader trackB(b);
    // Done after both tracks have opened, so a track that fails to open leaves an earlier mix in
    // place.
    removeQuietly(to);
    PartialFile partial{partialPath(to)};
    audio::AacWriter writer(partial.path, aacSettings(), to.filename().string());

    constexpr std::uint32_t N = 24000;
    const AudioFormat& rf = recordFormat();
    auto bufA = PcmBuffer::make(rf, N), bufB = PcmBuffer::make(rf, N), out = PcmBuffer::make(rf, N);
    if (!bufA || !bufB || !out) throw AudioError::cannotWrite();
    if (!(trackA.format() == rf) || !(trackB.format() == rf)) throw AudioError::unreadable("tracks differ");

    // An offset that is not a number counts as 0; silence before B is bounded by A's length
    // (or a minute), so a wild offset cannot write hours of nothing.
    double seconds = std::isfinite(offsetB) && offsetB > 0 ? offsetB : 0;
    const double lengthA = static_cast<double>(trackA.estimatedFrames()) / rf.sampleRate;
    seconds = std::min(seconds, std::max(lengthA, 60.0));
    // Counted down block by block. An offset of 0.75 s starts at 36000: the first block leaves
    // 12000, and the second puts B's first sample at index 12000.
    std::int64_t delay = static_cast<std::int64_t>(seconds * rf.sampleRate);

    // A track without audio counts as ended from the start, so it is never read.
    bool endA = !trackA.hasAudio(), endB = !trackB.hasAudio();
    float* pa = bufA->floatChannel(0);
    float* pb = bufB->floatChannel(0);
    float* po = out->floatChannel(0);
    for (;;) {
        throwIfCancelled(stop);
        if (endA && endB) break;
        std::uint32_t gotA = 0, gotB = 0;
        if (!endA) {
            gotA = trackA.read(*bufA, N);
            if (gotA < N) endA = true;
        }
        std::int64_t delayHere = 0, nextDelay = 0;
        if (delay < N) {
            delayHere = delay;
            if (!endB) {
                // Reads only what fits after the remaining delay, so no samples of B are left over
                // for the next block.
                const auto want = static_cast<std::uint32_t>(N - delay);
                gotB = trackB.read(*bufB, want);
                if (gotB < want) endB = true;
            }
        } else {
            nextDelay = delay - N;
        }
        // The block extends to whichever track reaches further: a delay of 12000 plus 5000 frames
        // of B gives 17000 when A returned fewer.
        std::int64_t length = std::max<std::int64_t>(gotA, gotB > 0 ? delayHere + gotB : gotA);
        // True only while B waits out its delay. A short or finished A is padded with silence to a
        // full block, or B would start too early: with A at 0.1 s and a delay of 48000, two full
        // blocks precede B.
        if (gotB == 0 && !endB && length < N) {
            length = N;
        } else if (length == 0) {
            // Tracks that end exactly on a block boundary finish with an empty read, which adds
            // nothing to the mix.
            break;
        }
        for (std::int64_t i = 0; i < length; ++i) {
            const float sa = i < gotA ? pa[i] : 0.0f;
            const std::int64_t j = i - delayHere;
            const float sb = j >= 0 && j < gotB ? pb[j] : 0.0f;
            // Two loud samples can add up beyond full scale: 0.8 + 0.7 is held at 1.0.
            po[i] = std::clamp(sa + sb, -1.0f, 1.0f);
        }
        out->setFrameLength(static_cast<std::uint32_t>(length));
        writer.write(*out);
        delay = nextDelay;
    }
    writer.finish();
    commit(partial, to);
}

// ---- Compression

namespace detail {

std::filesystem::path compressRecording(const std::filesystem::path& source, std::stop_token stop, const CopyFn& copy) {
    std::filesystem::path destination = source;
    destination.replace_extension(".m4a");
    // A source already named ".m4a" is its own destination, and going on would delete it as an old
    // copy.
    if (destination == source) return source;
    const double d0 = duration(source);
    if (!(d0 > 0)) return source;
    removeQuietly(destination);
    try {
        if (copy(source, destination, stop) == 0) {
            removeQuietly(destination);
            return source;
        }
    } catch (const Cancelled&) {
        // Needs its own handler before the catch-all, which would report a cancel as an ordinary
        // failed copy.
        removeQuietly(destination);
        throw;
    } catch (...) {
        removeQuietly(destination);
        return source;
    }
    const double d1 = duration(destination);
    // Allows the copy to be up to half a second shorter: a 60 s source needs at least 59.5 s. The
    // source is deleted only after this check.
    if (d1 > 0 && d1 >= d0 - 0.5) {
        removeQuietly(source);
        return destination;
    }
    removeQuietly(destination);
    return source;
}

}  // namespace detail

std::filesystem::path compressRecording(const std::filesystem::path& source, std::stop_token stop) {
    return detail::compressRecording(source, std::move(stop),
                                     [](const std::filesystem::path& from, const std::filesystem::path& to,
                                        const std::stop_token& token) -> std::int64_t {
                                         MediaReader reader(from);
                                         // Zero makes the caller keep the source.
                                         return reader.hasAudio() ? exportM4A(reader, to, token) : 0;
                                     });
}

// ---- Import

Imported importAudio(const std::filesystem::path& from, const std::filesystem::path& to, std::stop_token stop) {
    try {
        audio::RegularFile check(from);  // folders, FIFOs and devices are refused here, without blocking
    } catch (const MediaError& e) {
        throw AudioError::unreadable(e.reason());
    }
    std::unique_ptr<MediaReader> reader;
    try {
        reader = std::make_unique<MediaReader>(from);
    } catch (const MediaError&) {
        reader.reset();  // as if it had no audio tracks
    }
    throwIfCancelled(stop);
    if (reader && reader->audioTracks() > 0) {
        removeQuietly(to);
        // Audio tracks that decode to nothing are an error; the plain copy below is not tried for
        // them.
        if (!reader->hasAudio() || exportM4A(*reader, to, stop) == 0) throw AudioError::noAudio();
        return {duration(to), to};
    }
    // Reached when the reader could not open the file or found no audio tracks. If the sound-file
    // look-up knows the format, the file is copied as it is, without encoding.
    if (!audio::soundFileInfo(from)) throw AudioError::noAudio();
    // "Talk.WAV" imported to "audio.m4a" is stored as "audio.wav", so callers must use the
    // returned path.
    std::filesystem::path copy = to;
    copy.replace_extension(lowerExtension(from));  // no extension: plain "audio"
    removeQuietly(copy);
    std::error_code ec;
    std::filesystem::copy_file(from, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        // A failed copy can leave part of the file behind, so that is cleared before the error
        // goes out.
        removeQuietly(copy);
        throw MediaError::file("copied", from.filename().string(), ec.message());
    }
    return {duration(copy), copy};
}

// ---- Track files

std::unique_ptr<audio::TrackFileWriter> newRecordingFile(const std::filesystem::path& path) {
    return std::make_unique<audio::TrackFileWriter>(path);
}

}  // namespace quillora::AudioTools
