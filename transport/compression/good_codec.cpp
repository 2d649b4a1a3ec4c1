// Sections: the parameters and the fixed position code; the tables and the coder state (ring,
// search trees, Huffman tree, bit buffers); the search trees; the adaptive Huffman tree; bits;
// Encode; Decode.
#include "transport/compression/good_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

namespace transport {

namespace {

constexpr int N = 4096;                      // ring size
constexpr int F = 60;                        // look-ahead, the longest match
constexpr int THRESHOLD = 2;                 // longer matches than this are coded as matches
constexpr int NIL = N;                       // empty link of the search trees
constexpr int N_CHAR = 256 - THRESHOLD + F;  // 314 symbols: bytes, then lengths 3..60
constexpr int T = N_CHAR * 2 - 1;            // 627 nodes of the Huffman tree
constexpr int R = T - 1;                     // the root
constexpr unsigned MAX_FREQ = 0x8000;        // the root's frequency that makes the tree rebuilt
constexpr std::uint8_t kSpace = 0x20;
constexpr int kWindowOutput = 16384;  // the decoder hands its output over in stretches this long
constexpr int kCopySlack = 64;        // a copy of up to F bytes, 16 at a time
constexpr int kInputChunk = 4096;     // the encoder asks for its input this much at a time
constexpr int kLeft = 0;              // sides of a node in the search trees
constexpr int kRight = 1;
constexpr int kFreqLanes = 16;            // frequencies the Huffman update compares at once
constexpr int kSpareParent = T + N_CHAR;  // takes the writes that have no parent to set

// The position code: the upper 6 bits of a position go through a canonical prefix code of 3 to 8
// bits (1 code of 3 bits, 3 of 4, 8 of 5, 12 of 6, 24 of 7, 16 of 8); the lower 6 bits follow.
struct PositionTables {
  std::array<std::uint8_t, 64> p_len{};    // code length per upper-bit value
  std::array<std::uint8_t, 64> p_code{};   // code, left-aligned in a byte
  std::array<std::uint8_t, 256> d_code{};  // upper-bit value per next 8 input bits
  std::array<std::uint8_t, 256> d_len{};   // code length per next 8 input bits
};

constexpr PositionTables MakePositionTables() {
  constexpr int kCountPerLength[6] = {1, 3, 8, 12, 24, 16};  // lengths 3..8
  PositionTables t;
  unsigned code = 0;
  int length = 3;
  int value = 0;
  for (int group = 0; group < 6; ++group) {
    const int group_length = 3 + group;
    code <<= (group_length - length);
    length = group_length;
    for (int i = 0; i < kCountPerLength[group]; ++i, ++value, ++code) {
      t.p_len[value] = static_cast<std::uint8_t>(length);
      t.p_code[value] = static_cast<std::uint8_t>(code << (8 - length));
      const int first = static_cast<int>(code << (8 - length));
      for (int j = 0; j < (1 << (8 - length)); ++j) {
        t.d_code[first + j] = static_cast<std::uint8_t>(value);
        t.d_len[first + j] = static_cast<std::uint8_t>(length);
      }
    }
  }
  return t;
}

constexpr PositionTables kPositions = MakePositionTables();
static_assert(kPositions.p_code[0] == 0x00 && kPositions.p_len[0] == 3);
static_assert(kPositions.p_code[1] == 0x20 && kPositions.p_len[1] == 4);
static_assert(kPositions.p_code[4] == 0x50 && kPositions.p_len[4] == 5);
static_assert(kPositions.p_code[12] == 0x90 && kPositions.p_len[12] == 6);
static_assert(kPositions.p_code[24] == 0xC0 && kPositions.p_len[24] == 7);
static_assert(kPositions.p_code[48] == 0xF0 && kPositions.p_code[63] == 0xFF);

}  // namespace

// The tables of the codec object, set up again at the start of every call.
struct TGoodCodec::Tables {
  // The ring; its first F - 1 bytes are mirrored behind it. The last 8 bytes are never part of a
  // string: they let comparisons load 8 bytes at a time.
  std::uint8_t text_buf[N + F - 1 + 8];
  // The left and right links side by side; N + 1 .. N + 256 are the roots of the trees, one
  // per first byte.
  std::uint16_t son2[N + 257][2];
  std::uint16_t dad[N + 1];
  std::uint16_t freq[T + kFreqLanes];  // sentinels from T on
  std::uint16_t prnt[T + N_CHAR + 1];  // leaves have their parent at T + symbol; one spare slot
  std::uint16_t son[T];
  // The decoder's output: N bytes of history, then up to kWindowOutput bytes not yet handed over,
  // then room for the widest copy to run past its end.
  std::uint8_t window[N + kWindowOutput + kCopySlack];
};

namespace {

using Tables = TGoodCodec::Tables;

class GoodCoder {
 public:
  GoodCoder(Tables& tables, const TGoodBlockCallback& read, const TGoodBlockCallback& write)
      : read_(read), write_(write), t_(&tables) {}

  std::int64_t Encode();
  std::int64_t Decode(std::int64_t size);

 private:
  // The decoder's input bits as Decode keeps them, in registers: the low len bits of buf,
  // oldest first.
  struct InputBits {
    std::uint64_t buf;
    int len;
  };

  void AllocTables();
  void InitTree();
  void InsertNode(int r);
  void DeleteNode(int p);
  void StartHuff();
  void Reconst();
  void UpdateFreq(int c);
  void EncodeChar(unsigned c);
  void EncodePosition(unsigned c);
  void EncodeEnd();
  unsigned DecodeChar(InputBits& in);
  unsigned DecodePosition(InputBits& in);
  unsigned GetBit(InputBits& in);
  unsigned GetByte(InputBits& in);
  void Refill(InputBits& in, int need);
  void FillBits(int need);
  void PutCode(int n, std::uint64_t bits);
  void PutByte(std::uint8_t byte);
  bool GetInputByte(std::uint8_t& byte);
  bool NextInputByte(std::uint8_t& byte);

  const TGoodBlockCallback& read_;
  const TGoodBlockCallback& write_;
  Tables* t_;

  // The bit state and the counts, cleared by AllocTables. Output bits: the low putlen_ bits of
  // putbuf_, oldest first.
  std::uint64_t putbuf_;
  int putlen_;
  std::int64_t codesize_;
  // Input bits: the low getlen_ bits of getbuf_, oldest first; the last pad_bits_ of them stand
  // for bytes the input could not deliver.
  std::uint64_t getbuf_;
  int getlen_;
  int pad_bits_;
  bool input_exhausted_;
  // The encoder's input not coded yet.
  std::uint8_t input_[kInputChunk];
  int input_pos_;
  int input_fill_;

  int match_position_;
  int match_length_;
};

// The tables are allocated once, with the codec object; every call clears what it must not
// inherit from the one before.
void GoodCoder::AllocTables() {
  putbuf_ = 0;
  putlen_ = 0;
  codesize_ = 0;
  getbuf_ = 0;
  getlen_ = 0;
  pad_bits_ = 0;
  input_exhausted_ = false;
  input_pos_ = 0;
  input_fill_ = 0;
  match_position_ = 0;
  match_length_ = 0;
  // Ring bytes that no input has reached are zero, as in fresh tables: they take part in
  // string comparisons, so they must not depend on an earlier call.
  std::memset(t_->text_buf, 0, sizeof t_->text_buf);
}

// ---- search trees ----

// Eight bytes as a number whose order is the bytes' order when compared one by one.
inline std::uint64_t LoadBigEndian64(const std::uint8_t* at) {
  std::uint64_t v;
  std::memcpy(&v, at, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// The number of equal leading bytes of two strings of F bytes whose first `from` bytes are
// equal (from < F), eight at a time.
inline int EqualPrefix(const std::uint8_t* a, const std::uint8_t* b, int from) {
  for (int i = from; i < F; i += 8) {
    if (const std::uint64_t d = LoadBigEndian64(a + i) ^ LoadBigEndian64(b + i); d != 0) {
      return std::min(F, i + std::countl_zero(d) / 8);
    }
  }
  return F;
}

void GoodCoder::InitTree() {
  for (int i = N + 1; i <= N + 256; ++i) t_->son2[i][kRight] = NIL;
  for (int i = 0; i < N; ++i) t_->dad[i] = NIL;
  t_->dad[N] = NIL;
}

// The walk goes down one tree without a branch on the comparison: the side comes from the
// first eight bytes after the common first one, which decide all but a few of the steps; both
// children of a node and their first eight bytes are fetched while the node itself is being
// compared. The best match so far is kept as one number, its length above the nearness of its
// position, so that the longest and, among equally long ones, the nearest string on the path
// wins.
void GoodCoder::InsertNode(int r) {
  Tables& t = *t_;
  const std::uint8_t* key = &t.text_buf[r];
  const std::uint64_t key8 = LoadBigEndian64(key + 1);
  t.son2[r][kLeft] = t.son2[r][kRight] = NIL;
  unsigned best = 0;  // (length << 12) | (N - 1 - position code), 0 for none above THRESHOLD
  int p = N + 1 + key[0];
  int side = kRight;
  int next = t.son2[p][side];
  // NIL's eight bytes lie inside the ring's spare bytes: fetched, never used.
  std::uint64_t next8 = LoadBigEndian64(&t.text_buf[next + 1]);
  for (;;) {
    if (next == NIL) {
      t.son2[p][side] = static_cast<std::uint16_t>(r);
      t.dad[r] = static_cast<std::uint16_t>(p);
      match_length_ = static_cast<int>(best >> 12);
      if (best != 0) match_position_ = N - 1 - static_cast<int>(best & (N - 1));
      return;
    }
    p = next;
    const std::uint64_t other8 = next8;
    const int left = t.son2[p][kLeft];
    const int right = t.son2[p][kRight];
    const std::uint64_t left8 = LoadBigEndian64(&t.text_buf[left + 1]);
    const std::uint64_t right8 = LoadBigEndian64(&t.text_buf[right + 1]);
    int i;
    if (key8 != other8) [[likely]] {
      i = 1 + std::countl_zero(key8 ^ other8) / 8;
      side = key8 > other8 ? kRight : kLeft;
    } else {
      const std::uint8_t* other = &t.text_buf[p];
      i = EqualPrefix(key, other, 9);
      if (i == F) break;
      side = key[i] > other[i] ? kRight : kLeft;
    }
    const unsigned code = static_cast<unsigned>(((r - p) & (N - 1)) - 1);
    const unsigned keep = 0u - static_cast<unsigned>(i > THRESHOLD);
    best = std::max(best, ((static_cast<unsigned>(i) << 12) | (N - 1 - code)) & keep);
    next = side == kRight ? right : left;
    next8 = side == kRight ? right8 : left8;
  }
  // An equal string, the longest match there is: the new node takes the old one's place, which
  // leaves the tree.
  match_length_ = F;
  match_position_ = ((r - p) & (N - 1)) - 1;
  t.dad[r] = t.dad[p];
  t.son2[r][kLeft] = t.son2[p][kLeft];
  t.son2[r][kRight] = t.son2[p][kRight];
  t.dad[t.son2[p][kLeft]] = static_cast<std::uint16_t>(r);
  t.dad[t.son2[p][kRight]] = static_cast<std::uint16_t>(r);
  if (t.son2[t.dad[p]][kRight] == p) {
    t.son2[t.dad[p]][kRight] = static_cast<std::uint16_t>(r);
  } else {
    t.son2[t.dad[p]][kLeft] = static_cast<std::uint16_t>(r);
  }
  t.dad[p] = NIL;
}

void GoodCoder::DeleteNode(int p) {
  Tables& t = *t_;
  if (t.dad[p] == NIL) return;  // not in a tree
  int q;
  if (t.son2[p][kRight] == NIL) {
    q = t.son2[p][kLeft];
  } else if (t.son2[p][kLeft] == NIL) {
    q = t.son2[p][kRight];
  } else {
    q = t.son2[p][kLeft];
    if (t.son2[q][kRight] != NIL) {
      do {
        q = t.son2[q][kRight];
      } while (t.son2[q][kRight] != NIL);
      t.son2[t.dad[q]][kRight] = t.son2[q][kLeft];
      t.dad[t.son2[q][kLeft]] = t.dad[q];
      t.son2[q][kLeft] = t.son2[p][kLeft];
      t.dad[t.son2[p][kLeft]] = static_cast<std::uint16_t>(q);
    }
    t.son2[q][kRight] = t.son2[p][kRight];
    t.dad[t.son2[p][kRight]] = static_cast<std::uint16_t>(q);
  }
  t.dad[q] = t.dad[p];
  if (t.son2[t.dad[p]][kRight] == p) {
    t.son2[t.dad[p]][kRight] = static_cast<std::uint16_t>(q);
  } else {
    t.son2[t.dad[p]][kLeft] = static_cast<std::uint16_t>(q);
  }
  t.dad[p] = NIL;
}

// ---- adaptive Huffman tree ----

void GoodCoder::StartHuff() {
  Tables& t = *t_;
  for (int i = 0; i < N_CHAR; ++i) {
    t.freq[i] = 1;
    t.son[i] = static_cast<std::uint16_t>(i + T);
    t.prnt[i + T] = static_cast<std::uint16_t>(i);
  }
  for (int i = 0, j = N_CHAR; j <= R; i += 2, ++j) {
    t.freq[j] = static_cast<std::uint16_t>(t.freq[i] + t.freq[i + 1]);
    t.son[j] = static_cast<std::uint16_t>(i);
    t.prnt[i] = t.prnt[i + 1] = static_cast<std::uint16_t>(j);
  }
  std::fill(&t.freq[T], &t.freq[T + kFreqLanes], std::uint16_t{0xFFFF});
  t.prnt[R] = 0;
}

void GoodCoder::Reconst() {
  Tables& t = *t_;
  // Gather the leaves, halving their frequencies.
  for (int i = 0, j = 0; i < T; ++i) {
    if (t.son[i] >= T) {
      t.freq[j] = static_cast<std::uint16_t>((t.freq[i] + 1) / 2);
      t.son[j] = t.son[i];
      ++j;
    }
  }
  // Join pairs again, keeping the frequencies in order.
  for (int i = 0, j = N_CHAR; j < T; i += 2, ++j) {
    const unsigned f = t.freq[i] + t.freq[i + 1];
    int k = j - 1;
    while (f < t.freq[k]) --k;
    ++k;
    const auto moved = static_cast<std::size_t>(j - k);
    std::memmove(&t.freq[k + 1], &t.freq[k], moved * sizeof(t.freq[0]));
    t.freq[k] = static_cast<std::uint16_t>(f);
    std::memmove(&t.son[k + 1], &t.son[k], moved * sizeof(t.son[0]));
    t.son[k] = static_cast<std::uint16_t>(i);
  }
  for (int i = 0; i < T; ++i) {
    const int k = t.son[i];
    if (k >= T) {
      t.prnt[k] = static_cast<std::uint16_t>(i);
    } else {
      t.prnt[k] = t.prnt[k + 1] = static_cast<std::uint16_t>(i);
    }
  }
}

void GoodCoder::UpdateFreq(int c) {
  Tables& t = *t_;
  if (t.freq[R] >= MAX_FREQ) Reconst();
  c = t.prnt[c + T];
  do {
    const unsigned k = ++t.freq[c];
    if (k > t.freq[c + 1]) [[unlikely]] {
      // The last node whose frequency is still below k. Frequencies never decrease with the
      // node number, so the nodes after c below k are the first ones; the sentinels from T on
      // end them. Sixteen are counted without branches, longer stretches of equal
      // frequencies are crossed by a binary search, which finds the same node.
      int below = 0;
      for (int m = 1; m <= kFreqLanes; ++m) below += t.freq[c + m] < k ? 1 : 0;
      int l = c + below;
      if (below == kFreqLanes) {
        l = static_cast<int>(std::lower_bound(&t.freq[l + 1], &t.freq[T + 1], k) - t.freq) - 1;
      }
      t.freq[c] = t.freq[l];
      t.freq[l] = static_cast<std::uint16_t>(k);

      // The two nodes trade sons; an inner son's pair of children gets its new parent, a
      // leaf's second entry goes to the spare slot.
      const int i = t.son[c];
      const int j = t.son[l];
      t.prnt[i] = static_cast<std::uint16_t>(l);
      t.prnt[i < T ? i + 1 : kSpareParent] = static_cast<std::uint16_t>(l);
      t.son[l] = static_cast<std::uint16_t>(i);
      t.prnt[j] = static_cast<std::uint16_t>(c);
      t.prnt[j < T ? j + 1 : kSpareParent] = static_cast<std::uint16_t>(c);
      t.son[c] = static_cast<std::uint16_t>(j);

      c = l;
    }
    c = t.prnt[c];
  } while (c != 0);
}

void GoodCoder::EncodeChar(unsigned c) {
  // Bits from the leaf up; the one nearest the root goes out first. The path may be longer
  // than 16 nodes for skewed inputs, so it is gathered in 64 bits.
  std::uint64_t code = 0;
  int len = 0;
  int k = t_->prnt[c + T];
  do {
    code |= static_cast<std::uint64_t>(k & 1) << len;
    ++len;
    k = t_->prnt[k];
  } while (k != R);
  if (len > 32) {
    PutCode(len - 32, code >> 32);
    len = 32;
  }
  PutCode(len, code & 0xFFFFFFFFu);
  UpdateFreq(static_cast<int>(c));
}

// The walk from the root down to a leaf, one input bit per node.
inline unsigned GoodCoder::DecodeChar(InputBits& in) {
  const Tables& t = *t_;
  unsigned c = t.son[R];
  while (c < static_cast<unsigned>(T)) c = t.son[c + GetBit(in)];
  c -= T;
  UpdateFreq(static_cast<int>(c));
  return c;
}

void GoodCoder::EncodePosition(unsigned c) {
  const unsigned upper = c >> 6;
  const int len = kPositions.p_len[upper];
  PutCode(len, kPositions.p_code[upper] >> (8 - len));
  PutCode(6, c & 0x3F);
}

// The further length - 2 bits of the code are taken in one step, not bit by bit: the same bits.
inline unsigned GoodCoder::DecodePosition(InputBits& in) {
  unsigned i = GetByte(in);
  const unsigned c = static_cast<unsigned>(kPositions.d_code[i]) << 6;
  const int j = kPositions.d_len[i] - 2;
  if (in.len < j) Refill(in, j);
  in.len -= j;
  i = (i << j) | static_cast<unsigned>((in.buf >> in.len) & ((1u << j) - 1));
  return c | (i & 0x3F);
}

// ---- bits ----

void GoodCoder::PutByte(std::uint8_t byte) {
  std::uint16_t moved = 0;
  write_(&byte, 1, moved);
  ++codesize_;
}

// Appends the low n bits of bits (n <= 32), most significant first.
void GoodCoder::PutCode(int n, std::uint64_t bits) {
  putbuf_ = (putbuf_ << n) | bits;
  putlen_ += n;
  while (putlen_ >= 8) {
    putlen_ -= 8;
    PutByte(static_cast<std::uint8_t>(putbuf_ >> putlen_));
  }
}

void GoodCoder::EncodeEnd() {
  if (putlen_ == 0) return;
  PutByte(static_cast<std::uint8_t>(putbuf_ << (8 - putlen_)));
  putlen_ = 0;
}

// The encoder's input, taken from the caller kInputChunk bytes at a time.
bool GoodCoder::NextInputByte(std::uint8_t& byte) {
  if (input_pos_ == input_fill_) [[unlikely]] {
    if (input_exhausted_) return false;
    std::uint16_t moved = 0;
    read_(input_, kInputChunk, moved);
    input_pos_ = 0;
    input_fill_ = std::min<int>(moved, kInputChunk);
    if (input_fill_ == 0) {
      input_exhausted_ = true;
      return false;
    }
  }
  byte = input_[input_pos_++];
  return true;
}

bool GoodCoder::GetInputByte(std::uint8_t& byte) {
  std::uint16_t moved = 0;
  read_(&byte, 1, moved);
  return moved == 1;
}

// Makes the buffer hold at least need bits (need <= 16), a byte at a time, so the decoder never
// reads more than two bytes past what it uses; a byte the input cannot deliver counts as 0.
void GoodCoder::FillBits(int need) {
  while (getlen_ < need) {
    std::uint8_t byte = 0;
    if (input_exhausted_ || !GetInputByte(byte)) {
      input_exhausted_ = true;
      byte = 0;
      pad_bits_ += 8;
    }
    getbuf_ = (getbuf_ << 8) | byte;
    getlen_ += 8;
  }
}

// Refills go through the members, so that the bit state stays in registers everywhere else.
inline void GoodCoder::Refill(InputBits& in, int need) {
  getbuf_ = in.buf;
  getlen_ = in.len;
  FillBits(need);
  in.buf = getbuf_;
  in.len = getlen_;
}

inline unsigned GoodCoder::GetBit(InputBits& in) {
  if (in.len <= 8) Refill(in, 9);
  --in.len;
  return static_cast<unsigned>(in.buf >> in.len) & 1;
}

inline unsigned GoodCoder::GetByte(InputBits& in) {
  if (in.len <= 8) Refill(in, 9);
  in.len -= 8;
  return static_cast<unsigned>(in.buf >> in.len) & 0xFF;
}

// ---- Encode ----

std::int64_t GoodCoder::Encode() {
  Tables& t = *t_;
  AllocTables();
  StartHuff();
  InitTree();
  int s = 0;
  int r = N - F;
  std::memset(t.text_buf, kSpace, static_cast<std::size_t>(r));
  int len = 0;
  for (std::uint8_t c = 0; len < F && NextInputByte(c); ++len) t.text_buf[r + len] = c;
  std::int64_t textsize = len;
  if (len == 0) return 0;  // an empty input writes nothing
  for (int i = 1; i <= F; ++i) InsertNode(r - i);
  InsertNode(r);
  do {
    if (match_length_ > len) match_length_ = len;
    if (match_length_ <= THRESHOLD) {
      match_length_ = 1;
      EncodeChar(t.text_buf[r]);
    } else {
      EncodeChar(static_cast<unsigned>(255 - THRESHOLD + match_length_));
      EncodePosition(static_cast<unsigned>(match_position_));
    }
    const int last_match_length = match_length_;
    int i = 0;
    for (std::uint8_t c = 0; i < last_match_length && NextInputByte(c); ++i) {
      DeleteNode(s);
      t.text_buf[s] = c;
      if (s < F - 1) t.text_buf[s + N] = c;
      s = (s + 1) & (N - 1);
      r = (r + 1) & (N - 1);
      InsertNode(r);
    }
    textsize += i;
    while (i++ < last_match_length) {
      DeleteNode(s);
      s = (s + 1) & (N - 1);
      r = (r + 1) & (N - 1);
      if (--len) InsertNode(r);
    }
  } while (len > 0);
  EncodeEnd();
  return textsize;
}

// ---- Decode ----

// Copies a match of length bytes that starts distance bytes back. Byte by byte in effect: where
// the two overlap, bytes this copy has just written are read again. May write up to 63 bytes
// past the match, never reads past it.
inline void CopyMatch(std::uint8_t* out, int distance, int length) {
  const std::uint8_t* from = out - distance;
  if (distance >= 16) {
    // Each 16 bytes read lie wholly behind the 16 bytes written.
    for (int k = 0; k < length; k += 16) std::memcpy(out + k, from + k, 16);
  } else if (distance == 1) {
    std::memset(out, *from, static_cast<std::size_t>(length));
  } else if (distance >= 8) {
    for (int k = 0; k < length; k += 8) std::memcpy(out + k, from + k, 8);
  } else {
    for (int k = 0; k < length; ++k) out[k] = from[k];
  }
}

std::int64_t GoodCoder::Decode(std::int64_t size) {
  Tables& t = *t_;
  AllocTables();
  StartHuff();
  // The ring as the coder starts it, seen from its first coding position backwards: the F
  // positions behind the ring's end hold zeros, the N - F before them blanks.
  std::uint8_t* const history = t.window;
  std::memset(history, 0, F);
  std::memset(history + F, kSpace, N - F);
  std::uint8_t* const start = history + N;
  std::uint8_t* const end = start + kWindowOutput;
  std::uint8_t* out = start;
  const auto hand_over = [&] {
    if (out == start) return;
    std::uint16_t moved = 0;
    write_(start, static_cast<std::uint16_t>(out - start), moved);
    std::memmove(history, out - N, N);
    out = start;
  };
  InputBits in{getbuf_, getlen_};
  std::int64_t count = 0;
  while (count < size) {
    if (out >= end) hand_over();
    const unsigned c = DecodeChar(in);
    if (pad_bits_ > in.len) break;  // the symbol needed bits past the input's end
    if (c < 256) {
      *out++ = static_cast<std::uint8_t>(c);
      ++count;
      continue;
    }
    const unsigned position = DecodePosition(in);
    if (pad_bits_ > in.len) break;
    const int length = static_cast<int>(c) - 255 + THRESHOLD;
    CopyMatch(out, static_cast<int>(position) + 1, length);
    out += length;
    count += length;
  }
  getbuf_ = in.buf;
  getlen_ = in.len;
  hand_over();
  return count;
}

}  // namespace

TGoodCodec::TGoodCodec() : tables_(new (std::nothrow) Tables()) {
  if (!tables_) {
    throw EGoodCodecException("Compactador Bom : Cannot get memory for dictionary tables");
  }
}

TGoodCodec::~TGoodCodec() = default;

std::int64_t TGoodCodec::Encode(std::int64_t& count, const TGoodBlockCallback& read,
                                const TGoodBlockCallback& write) {
  GoodCoder coder(*tables_, read, write);
  count = coder.Encode();
  return count;
}

std::int64_t TGoodCodec::Decode(std::int64_t size, const TGoodBlockCallback& read,
                                const TGoodBlockCallback& write) {
  if (size <= 0) return 0;
  GoodCoder coder(*tables_, read, write);
  return coder.Decode(size);
}

}  // namespace transport
