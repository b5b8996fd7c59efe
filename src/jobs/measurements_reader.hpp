// Reads the measurements artifact as it arrives, piece by piece, building the
// shot strings directly: neither the body nor a document tree is ever held
// (a large artifact's tree costs about twenty times the body's size).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::jobs {

/// The shots of one measurement object (one program): `count()` bitstrings of
/// `width()` characters, one per key in byte-wise key order, stored back to back.
class ObjectShots {
public:
  ObjectShots(std::size_t count, std::size_t width, std::string bits)
      : count_(count), width_(width), bits_(std::move(bits)) {}

  std::size_t count() const { return count_; }
  std::size_t width() const { return width_; }
  std::string_view shot(std::size_t index) const { return {bits_.data() + index * width_, width_}; }
  /// All shots concatenated, shot after shot.
  const std::string &bits() const { return bits_; }

private:
  std::size_t count_;
  std::size_t width_;
  std::string bits_;
};

struct Measurements {
  bool is_array = false;            // the body is an array of measurement objects
  bool is_empty_array = false;      // ... holding no element at all
  std::vector<ObjectShots> objects; // one per measurement object; empty when `error` is set
  std::optional<std::string> error; // message of the first failed check
  /// Only when the reader keeps objects apart: one entry per object of the artifact, in
  /// order, nullopt for an object that read well (its shots are the next of `objects`, kept
  /// whatever `error` says) and the message of its first failed check for one that did not.
  std::vector<std::optional<std::string>> object_faults;

  /// The shots of the whole job: shot i is shot i of every object, joined in order.
  std::vector<std::string> joined_shots() const;
};

/// A body that is not one JSON value; its text is the whole log message.
class MeasurementsNotJson : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// A push reader: `feed` it the body in pieces as they arrive (a transfer's write
/// callback can), then `finish` it once. Without `requested_shots` the first object's
/// shot count stands for it.
class MeasurementsReader {
public:
  MeasurementsReader(std::string job_id, std::optional<std::uint64_t> requested_shots);
  ~MeasurementsReader();
  MeasurementsReader(const MeasurementsReader &) = delete;
  MeasurementsReader &operator=(const MeasurementsReader &) = delete;

  /// Before the first piece: a faulty object fails only itself, not the whole reading
  /// (see Measurements::object_faults). A body that is not an array still fails whole.
  void keep_objects_apart();

  /// Reads the next piece. Never throws; false once the body is known not to be
  /// JSON (or memory ran out), after which further pieces are ignored.
  bool feed(const char *data, std::size_t size) noexcept;

  /// Ends the body. Throws MeasurementsNotJson for a body that is not one JSON value,
  /// whatever it held before the fault, and rethrows a failed allocation; validation
  /// failures are returned in `error`. Call once.
  Measurements finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

struct MeasurementsReading {
  bool is_array = false;            // the body is an array of measurement objects
  bool is_empty_array = false;      // ... holding no element at all
  std::vector<std::string> shots;   // one bitstring per shot; empty when `error` is set
  std::optional<std::string> error; // message of the first failed check
};

/// A whole body in one piece, with the shots joined per shot. Throws as
/// MeasurementsReader::finish does.
MeasurementsReading read_measurements(const std::string &body, const std::string &job_id,
                                      std::optional<std::uint64_t> requested_shots);

} // namespace orvik::jobs
