/*
 * One byte vector and one position are shared by every call. read, write and seek move the
 * position, write grows the vector, and queryInterface offers the size interface only when it was
 * not withheld. bytes is public so a test can seed or inspect the chunk directly.
 */
#pragma once

// A host's in-memory stream for state chunks, on the VST3 SDK's interfaces only, for the
// Linux module tests and the Windows host program alike. Hosts differ in whether they
// tell a stream's size, and JUCE reads the two kinds on different paths, so the size
// interface can be withheld. It lives on the caller's stack: reference counts are not kept.

#include "pluginterfaces/base/ibstream.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

template <typename Byte>
class Vst3MemoryStream : public Steinberg::IBStream, public Steinberg::ISizeableStream
{
public:
    using int32 = Steinberg::int32;
    using int64 = Steinberg::int64;
    using tresult = Steinberg::tresult;

    explicit Vst3MemoryStream (std::vector<Byte> initial = {}, bool tellsSize = true)
        : bytes (std::move (initial)), sizeable (tellsSize)
    {
    }

    tresult PLUGIN_API read (void* buffer, int32 numBytes, int32* numBytesRead) override
    {
        // Past the end, available is negative and clamps to zero, so a read there succeeds with no
        // bytes. For example, size 10 at position 8 asked for 5 gives 2.
        const auto available = static_cast<int64> (bytes.size()) - position;
        const auto n = static_cast<int32> (std::clamp<int64> (numBytes, 0, std::max<int64> (available, 0)));

        if (n > 0)
            std::memcpy (buffer, bytes.data() + position, static_cast<size_t> (n));

        position += n;

        if (numBytesRead != nullptr)
            *numBytesRead = n;

        return Steinberg::kResultOk;
    }

    tresult PLUGIN_API write (void* buffer, int32 numBytes, int32* numBytesWritten) override
    {
        if (numBytes < 0)
            return Steinberg::kInvalidArgument;

        // Writing past the end, including after a seek beyond it, grows the vector and zero-fills
        // any gap.
        const auto end = static_cast<size_t> (position + numBytes);

        if (end > bytes.size())
            bytes.resize (end);

        std::memcpy (bytes.data() + position, buffer, static_cast<size_t> (numBytes));
        position += numBytes;

        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;

        return Steinberg::kResultOk;
    }

    tresult PLUGIN_API seek (int64 pos, int32 mode, int64* result) override
    {
        // Any mode other than set or current counts from the end.
        const int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? position : static_cast<int64> (bytes.size());

        // A negative target is refused and leaves the position unchanged, while a target beyond
        // the end is accepted.
        if (base + pos < 0)
            return Steinberg::kInvalidArgument;

        position = base + pos;

        if (result != nullptr)
            *result = position;

        return Steinberg::kResultOk;
    }

    tresult PLUGIN_API tell (int64* pos) override
    {
        if (pos == nullptr)
            return Steinberg::kInvalidArgument;

        *pos = position;
        return Steinberg::kResultOk;
    }

    tresult PLUGIN_API getStreamSize (int64& size) override
    {
        size = static_cast<int64> (bytes.size());
        return Steinberg::kResultOk;
    }

    tresult PLUGIN_API setStreamSize (int64 size) override
    {
        // The position is left alone, so it may end up past the new end.
        bytes.resize (static_cast<size_t> (size));
        return Steinberg::kResultOk;
    }

    tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override
    {
        using Steinberg::FUnknownPrivate::iidEqual;

        // FUnknown is answered with the IBStream base, since both bases derive from FUnknown and a
        // direct conversion would be ambiguous.
        if (iidEqual (iid, Steinberg::IBStream::iid) || iidEqual (iid, Steinberg::FUnknown::iid))
        {
            *obj = static_cast<Steinberg::IBStream*> (this);
            return Steinberg::kResultOk;
        }

        // With tellsSize false this test fails, so callers get kNoInterface.
        if (sizeable && iidEqual (iid, Steinberg::ISizeableStream::iid))
        {
            *obj = static_cast<Steinberg::ISizeableStream*> (this);
            return Steinberg::kResultOk;
        }

        *obj = nullptr;
        return Steinberg::kNoInterface;
    }

    // Both always return 1 because counts are not tracked, so release never deletes the object.
    Steinberg::uint32 PLUGIN_API addRef() override  { return 1; }
    Steinberg::uint32 PLUGIN_API release() override { return 1; }

    std::vector<Byte> bytes;

private:
    int64 position = 0;
    bool sizeable;
};
