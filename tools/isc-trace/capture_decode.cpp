/*
 * Turns the TCP segments of a capture into printed lines, grouped into numbered connections.
 * CaptureDecoder uses the port numbers to choose the connection and the direction; that
 * direction's reassembly passes bytes to its packet stream, which calls back into the Connection
 * with packets and notes to print. A line carries the time of the segment last added to its
 * connection. When reading is over, Finish ends the connections still open, so that they report
 * what was left.
 */
#include "tools/isc-trace/capture_decode.h"

#include <ctime>
#include <functional>
#include <map>
#include <memory>

#include "tools/isc-trace/capture_reader.h"
#include "tools/isc-trace/packet_stream.h"
#include "tools/isc-trace/tcp_reassembly.h"

namespace isctrace {

namespace {

// A segment's capture time as each of its lines shows it:
// "2026-12-24 16:02:49.123456", in UTC. The date and time of a second are
// made once, for the many lines of that second.
class Stamp {
public:
    // Just stores the time; the text is made when a line is printed, so a segment that prints
    // nothing costs no formatting.
    void Set(int64_t seconds, int32_t microseconds)
    {
        seconds_ = seconds;
        microseconds_ = microseconds;
    }

    const char *Text()
    {
        // The length test covers the first call: madeFor_ starts at 0, so a capture time of second
        // 0 would otherwise seem to be made already.
        if (madeFor_ != seconds_ || secondLength_ == 0) {
            const auto when = static_cast<std::time_t>(seconds_);
            std::tm parts{};
            gmtime_r(&when, &parts);
            secondLength_ = std::strftime(text_, sizeof text_, "%Y-%m-%d %H:%M:%S", &parts);
            madeFor_ = seconds_;
        }
        char *at = text_ + secondLength_;
        *at++ = '.';
        // Forces the value into 0 to 999999, so that it fits the six digits written below.
        auto microseconds = static_cast<uint32_t>(microseconds_ < 0 ? 0 : microseconds_ % 1000000);
        // Fills the digits from the right, which gives the leading zeros: 1234 becomes 001234.
        for (int digit = 5; digit >= 0; --digit, microseconds /= 10)
            at[digit] = static_cast<char>('0' + microseconds % 10);
        at[6] = '\0';
        return text_;
    }

private:
    int64_t seconds_ = 0;
    int32_t microseconds_ = 0;
    int64_t madeFor_ = 0;
    size_t secondLength_ = 0;
    char text_[64] = "";
};

class Connection;

// One direction: the TCP bytes in order, framed into packets.
struct Direction {
    // The callbacks set up here capture this object's address, so a Direction must stay where it
    // was built. It does as a member of a Connection, which the decoder holds by unique_ptr.
    Direction(Connection &connection, bool fromClient, Kind kind);

    Connection &connection;
    bool fromClient;
    PacketStream packets;
    TcpReassembly tcp;
    // Once set, Add ignores further segments of this direction and End does nothing, so a
    // direction is closed a single time.
    bool ended = false;
};

class Connection {
public:
    Connection(uint32_t number, Kind kind, const Endpoint &client, const Endpoint &server, Level level,
               std::FILE *out)
        : number_(number)
        , kind_(kind)
        , level_(level)
        , out_(out)
        , client_(client.Text())
        , server_(server.Text())
        , fromClient_(*this, true, kind)
        , fromServer_(*this, false, kind)
    {
    }

    // The stamp is set first because any step below may print. A reset ends both directions at
    // once, while a FIN ends just its sender's, since the other side may still send.
    void Add(const TcpSegment &segment, bool fromClient)
    {
        stamp_.Set(segment.seconds, segment.microseconds);
        Direction &direction = fromClient ? fromClient_ : fromServer_;
        if (direction.ended)
            return;
        if (segment.rst) {
            EndBoth("a reset");
            return;
        }
        // Must come before the segment's bytes are added, since it gives the reassembly its
        // starting point.
        if (segment.syn)
            direction.tcp.Synchronise(segment.sequence);
        // With 1400 of 1460 bytes captured, length is 1400 and lengthCut 60, and the note gives
        // their sum as the original size. The captured part is not decoded either, as the return
        // comes before it is added. Testing Stopped keeps a later cut segment from repeating the
        // note.
        if (segment.lengthCut > 0 && !direction.packets.Stopped()) {
            direction.packets.Stop("a segment of " + std::to_string(segment.length + segment.lengthCut) +
                                   " bytes was cut to " + std::to_string(segment.length) +
                                   " by the capture's snap length: the rest of this direction is not decoded");
            return;
        }
        // A direction whose SYN the capture does not hold.
        if (!direction.tcp.Started() && segment.length > 0)
            direction.packets.StartMidStream();
        direction.tcp.Add(segment.sequence, segment.payload, segment.length);
        // Comes after the bytes are added, because a FIN segment can carry the last data of its
        // direction.
        if (segment.fin)
            End(direction, "the connection's end (FIN)");
    }

    void EndBoth(const char *how)
    {
        End(fromClient_, how);
        End(fromServer_, how);
    }

    // Called back by the direction's packet stream while a segment is being added; TracePacket
    // hands its lines to the sink, which puts the stamp and the endpoints before them.
    void Packet(const Direction &direction, const uint8_t *bytes, size_t length)
    {
        const LineSink sink = [&](std::string_view line) { Print(direction, line); };
        TracePacket(kind_, level_, number_, direction.fromClient, bytes, length, sink);
    }

    void Note(const Direction &direction, const std::string &note) { Print(direction, note); }

private:
    void End(Direction &direction, const char *how)
    {
        if (direction.ended)
            return;
        direction.ended = true;
        // Bytes still held here wait behind missing ones and can no longer be put in order. The
        // stream is told of them before it is told of the end.
        if (const size_t held = direction.tcp.HeldAfterGap(); held > 0)
            direction.packets.Stop(std::to_string(held) +
                                   " bytes came after a gap that the capture never filled; they are not decoded");
        direction.packets.End(how);
    }

    void Print(const Direction &direction, std::string_view line)
    {
        // "stamp client -> server  line", put together by hand: every packet
        // of a capture passes here.
        std::string &text = printed_;
        // Assigning to the kept string reuses its room, so most lines need no allocation.
        text.assign(stamp_.Text());
        text += ' ';
        text += client_;
        // The client stays on the left in both directions, and the arrow alone shows who sent the
        // packet.
        text += direction.fromClient ? " -> " : " <- ";
        text += server_;
        text += "  ";
        text += line;
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), out_);
    }

    uint32_t number_;
    Kind kind_;
    Level level_;
    std::FILE *out_;
    std::string client_;
    std::string server_;
    Stamp stamp_;
    std::string printed_; // the line being printed, its room kept
    Direction fromClient_;
    Direction fromServer_;
};

// Joins the stages: tcp feeds packets, and packets calls the connection. The owner is itself still
// being constructed at this point, so its reference may be stored but not yet used.
Direction::Direction(Connection &owner, bool client, Kind kind)
    : connection(owner)
    , fromClient(client)
    , packets(
          kind, [this](const uint8_t *bytes, size_t length) { connection.Packet(*this, bytes, length); },
          [this](const std::string &note) { connection.Note(*this, note); })
    , tcp([this](const uint8_t *bytes, size_t length) { packets.Add(bytes, length); })
{
}

class CaptureDecoder {
public:
    CaptureDecoder(const DecodeOptions &options, std::FILE *out)
        : options_(options)
        , out_(out)
    {
    }

    // The destination port is tried first, so when both ports are listed the destination counts as
    // the server. With 9000 in ctgPorts, a segment from 40000 to 9000 comes from the client and
    // one from 9000 to 40000 from the server. A segment with neither port listed is merely
    // counted.
    void Segment(const TcpSegment &segment)
    {
        bool fromClient = true;
        Kind kind = Kind::Ctg;
        if (options_.ctgPorts.contains(segment.destination.port)) {
            kind = Kind::Ctg;
        } else if (options_.iscPorts.contains(segment.destination.port)) {
            kind = Kind::Isc;
        } else if (options_.ctgPorts.contains(segment.source.port)) {
            kind = Kind::Ctg;
            fromClient = false;
        } else if (options_.iscPorts.contains(segment.source.port)) {
            kind = Kind::Isc;
            fromClient = false;
        } else {
            ++otherSegments_;
            return;
        }
        const Endpoint &client = fromClient ? segment.source : segment.destination;
        const Endpoint &server = fromClient ? segment.destination : segment.source;
        // The client comes first whichever side sent the segment, so both directions find the same
        // connection.
        const Key key{client, server};
        auto found = connections_.find(key);
        // A new SYN on a pair of ports seen before is a new connection.
        if (found != connections_.end() && segment.syn && !segment.ack && fromClient) {
            // The old connection is ended before it is erased so that its closing notes are still
            // printed. They carry the time of its own last segment, as the new one has not been
            // added to it.
            found->second->EndBoth("a new connection on the same ports");
            connections_.erase(found);
            found = connections_.end();
        }
        if (found == connections_.end())
            found = connections_
                        .emplace(key, std::make_unique<Connection>(++count_, kind, client, server, options_.level,
                                                                   out_))
                        .first;
        found->second->Add(segment, fromClient);
    }

    // Tests count_ and not the map, which has just been emptied. Connections still open are ended
    // in the order of their endpoints, not of their numbers.
    void Finish(const std::string &path, const CaptureCounts &counts)
    {
        for (auto &[key, connection] : connections_)
            connection->EndBoth("the capture's end");
        connections_.clear();
        if (count_ == 0)
            std::fprintf(out_,
                         "%s: no CTG or ISC connection: %llu frames, %llu TCP segments of them, %llu on other ports\n",
                         path.c_str(), static_cast<unsigned long long>(counts.frames),
                         static_cast<unsigned long long>(counts.tcpSegments),
                         static_cast<unsigned long long>(otherSegments_));
    }

private:
    using Key = std::pair<Endpoint, Endpoint>;

    // Held by reference, so the options must outlive the decoder.
    const DecodeOptions &options_;
    std::FILE *out_;
    std::map<Key, std::unique_ptr<Connection>> connections_;
    uint32_t count_ = 0;
    uint64_t otherSegments_ = 0;
};

} // namespace

namespace {

using Reader = std::function<bool(const std::function<void(const TcpSegment &)> &,
                                  const std::function<void(const std::string &)> &, CaptureCounts &, std::string &)>;

// Shared by both entry points, which differ in the reader they pass and in where an opening
// failure is reported. Problems met while reading go to out, among the decoded lines. If the
// reader returns false, Finish is not called, so there is no closing output.
bool Decode(const Reader &read, const std::string &name, const DecodeOptions &options, std::FILE *out,
            std::FILE *errors)
{
    CaptureDecoder decoder(options, out);
    CaptureCounts counts;
    std::string openProblem;
    const bool opened = read([&](const TcpSegment &segment) { decoder.Segment(segment); },
                             [&](const std::string &problem) { std::fprintf(out, "%s\n", problem.c_str()); }, counts,
                             openProblem);
    if (!opened) {
        std::fprintf(errors, "isc-trace: %s\n", openProblem.c_str());
        return false;
    }
    decoder.Finish(name, counts);
    return true;
}

} // namespace

bool DecodeCapture(const std::string &path, const DecodeOptions &options, std::FILE *out)
{
    return Decode([&](const auto &segments, const auto &problems, CaptureCounts &counts,
                      std::string &openProblem) { return ReadCapture(path, segments, problems, counts, openProblem); },
                  path, options, out, stderr);
}

// Reports an opening failure on out, where DecodeCapture uses stderr. The name serves for
// messages, as there is no path here.
bool DecodeCaptureFile(std::FILE *capture, const std::string &name, const DecodeOptions &options, std::FILE *out)
{
    return Decode([&](const auto &segments, const auto &problems, CaptureCounts &counts, std::string &openProblem) {
        return ReadCaptureFile(capture, name, segments, problems, counts, openProblem);
    }, name, options, out, out);
}

} // namespace isctrace
