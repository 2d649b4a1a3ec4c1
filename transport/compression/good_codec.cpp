// Sections: the parameters and the fixed position code; the tables and the coder state (ring,
// search trees, Huffman tree, bit buffers); the search trees; the adaptive Huffman tree; bits; Encode; Decode.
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
  std::uint16_t lson[N + 1];
  std::uint16_t rson[N + 257];  // N + 1 .. N + 256: the roots of the trees, one per first byte
  std::uint16_t dad[N + 1];
  std::uint16_t freq[T + 1];       // freq[T] is a sentinel
  std::uint16_t prnt[T + N_CHAR];  // leaves have their parent at T + symbol
  std::uint16_t son[T];
};

namespace {

using Tables = TGoodCodec::Tables;

class GoodCoder {
 public:
  GoodCoder(Tables& tables, const TGoodBlockCallback& read, const TGoodBlockCallback& write)
      : read_(read), write_(write), t_(&tables) {
    // Ring bytes that no input has reached are zero, as in fresh tables: they take part in
    // string comparisons, so they must not depend on an earlier call.
    std::memset(t_->text_buf, 0, sizeof t_->text_buf);
  }

  std::int64_t Encode();
  std::int64_t Decode(std::int64_t size);

 private:
  void InitTree();
  void InsertNode(int r);
  void DeleteNode(int p);
  void StartHuff();
  void Reconst();
  void UpdateFreq(int c);
  void EncodeChar(unsigned c);
  void EncodePosition(unsigned c);
  void EncodeEnd();
  int DecodeChar();
  int DecodePosition();
  int GetBit();
  int GetByte();
  void FillBits();
  void PutCode(int n, std::uint64_t bits);
  void PutByte(std::uint8_t byte);
  bool GetInputByte(std::uint8_t& byte);

  const TGoodBlockCallback& read_;
  const TGoodBlockCallback& write_;
  Tables* t_;

  // Output bits: the low putlen_ bits of putbuf_, oldest first.
  std::uint64_t putbuf_ = 0;
  int putlen_ = 0;
  std::int64_t codesize_ = 0;
  // Input bits: the low getlen_ bits of getbuf_, oldest first; the last pad_bits_ of them stand
  // for bytes the input could not deliver.
  std::uint64_t getbuf_ = 0;
  int getlen_ = 0;
  int pad_bits_ = 0;
  bool input_exhausted_ = false;

  int match_position_ = 0;
  int match_length_ = 0;
};

// ---- search trees ----

// The number of equal leading bytes of two strings of F bytes whose first bytes are equal.
inline int EqualPrefix(const std::uint8_t* a, const std::uint8_t* b) {
  if constexpr (std::endian::native == std::endian::little) {
    for (int i = 1; i < F; i += 8) {
      std::uint64_t x;
      std::uint64_t y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (const std::uint64_t d = x ^ y; d != 0) {
        return std::min(F, i + std::countr_zero(d) / 8);
      }
    }
    return F;
  }
  int i = 1;
  while (i < F && a[i] == b[i]) ++i;
  return i;
}

void GoodCoder::InitTree() {
  for (int i = N + 1; i <= N + 256; ++i) t_->rson[i] = NIL;
  for (int i = 0; i < N; ++i) t_->dad[i] = NIL;
  t_->dad[N] = NIL;
}

void GoodCoder::InsertNode(int r) {
  Tables& t = *t_;
  const std::uint8_t* key = &t.text_buf[r];
  int cmp = 1;
  int p = N + 1 + key[0];
  t.rson[r] = t.lson[r] = NIL;
  match_length_ = 0;
  for (;;) {
    if (cmp >= 0) {
      if (t.rson[p] == NIL) {
        t.rson[p] = static_cast<std::uint16_t>(r);
        t.dad[r] = static_cast<std::uint16_t>(p);
        return;
      }
      p = t.rson[p];
    } else {
      if (t.lson[p] == NIL) {
        t.lson[p] = static_cast<std::uint16_t>(r);
        t.dad[r] = static_cast<std::uint16_t>(p);
        return;
      }
      p = t.lson[p];
    }
    const std::uint8_t* other = &t.text_buf[p];
    const int i = EqualPrefix(key, other);
    cmp = i < F ? key[i] - other[i] : 0;
    if (i > THRESHOLD) {
      const int code = ((r - p) & (N - 1)) - 1;
      if (i > match_length_) {
        match_position_ = code;
        match_length_ = i;
        if (match_length_ >= F) break;
      } else if (i == match_length_ && code < match_position_) {
        match_position_ = code;  // the nearer string wins a tie
      }
    }
  }
  // An equal string: the new node takes the old one's place, which leaves the tree.
  t.dad[r] = t.dad[p];
  t.lson[r] = t.lson[p];
  t.rson[r] = t.rson[p];
  t.dad[t.lson[p]] = static_cast<std::uint16_t>(r);
  t.dad[t.rson[p]] = static_cast<std::uint16_t>(r);
  if (t.rson[t.dad[p]] == p) {
    t.rson[t.dad[p]] = static_cast<std::uint16_t>(r);
  } else {
    t.lson[t.dad[p]] = static_cast<std::uint16_t>(r);
  }
  t.dad[p] = NIL;
}

void GoodCoder::DeleteNode(int p) {
  Tables& t = *t_;
  if (t.dad[p] == NIL) return;  // not in a tree
  int q;
  if (t.rson[p] == NIL) {
    q = t.lson[p];
  } else if (t.lson[p] == NIL) {
    q = t.rson[p];
  } else {
    q = t.lson[p];
    if (t.rson[q] != NIL) {
      do {
        q = t.rson[q];
      } while (t.rson[q] != NIL);
      t.rson[t.dad[q]] = t.lson[q];
      t.dad[t.lson[q]] = t.dad[q];
      t.lson[q] = t.lson[p];
      t.dad[t.lson[p]] = static_cast<std::uint16_t>(q);
    }
    t.rson[q] = t.rson[p];
    t.dad[t.rson[p]] = static_cast<std::uint16_t>(q);
  }
  t.dad[q] = t.dad[p];
  if (t.rson[t.dad[p]] == p) {
    t.rson[t.dad[p]] = static_cast<std::uint16_t>(q);
  } else {
    t.lson[t.dad[p]] = static_cast<std::uint16_t>(q);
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
  t.freq[T] = 0xFFFF;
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
    if (k > t.freq[c + 1]) {
      // The last node whose frequency is still below k. Frequencies never decrease with the
      // node number and the sentinel at T ends the search; long stretches of equal
      // frequencies are crossed by a binary search, which finds the same node.
      int l = c + 2;
      const int linear_end = std::min(c + 10, T);
      while (l < linear_end && t.freq[l] < k) ++l;
      if (l == linear_end && t.freq[l] < k) {
        l = static_cast<int>(std::lower_bound(&t.freq[l], &t.freq[T + 1], k) - t.freq);
      }
      --l;
      t.freq[c] = t.freq[l];
      t.freq[l] = static_cast<std::uint16_t>(k);

      const int i = t.son[c];
      t.prnt[i] = static_cast<std::uint16_t>(l);
      if (i < T) t.prnt[i + 1] = static_cast<std::uint16_t>(l);

      const int j = t.son[l];
      t.son[l] = static_cast<std::uint16_t>(i);

      t.prnt[j] = static_cast<std::uint16_t>(c);
      if (j < T) t.prnt[j + 1] = static_cast<std::uint16_t>(c);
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

void GoodCoder::EncodePosition(unsigned c) {
  const unsigned upper = c >> 6;
  const int len = kPositions.p_len[upper];
  PutCode(len, kPositions.p_code[upper] >> (8 - len));
  PutCode(6, c & 0x3F);
}

int GoodCoder::DecodeChar() {
  const Tables& t = *t_;
  unsigned c = t.son[R];
  // The bit state stays in registers along the walk; it goes back before every refill.
  std::uint64_t buf = getbuf_;
  int len = getlen_;
  while (c < static_cast<unsigned>(T)) {
    if (len <= 8) {
      getbuf_ = buf;
      getlen_ = len;
      FillBits();
      buf = getbuf_;
      len = getlen_;
    }
    --len;
    c = t.son[c + static_cast<unsigned>((buf >> len) & 1)];
  }
  getbuf_ = buf;
  getlen_ = len;
  c -= T;
  UpdateFreq(static_cast<int>(c));
  return static_cast<int>(c);
}

int GoodCoder::DecodePosition() {
  unsigned i = static_cast<unsigned>(GetByte());
  const unsigned c = static_cast<unsigned>(kPositions.d_code[i]) << 6;
  int j = kPositions.d_len[i] - 2;
  while (j-- > 0) i = (i << 1) + static_cast<unsigned>(GetBit());
  return static_cast<int>(c | (i & 0x3F));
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

bool GoodCoder::GetInputByte(std::uint8_t& byte) {
  std::uint16_t moved = 0;
  read_(&byte, 1, moved);
  return moved == 1;
}

// Keeps at least 9 bits in the buffer; a byte the input cannot deliver counts as 0.
void GoodCoder::FillBits() {
  while (getlen_ <= 8) {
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

int GoodCoder::GetBit() {
  if (getlen_ <= 8) FillBits();
  --getlen_;
  return static_cast<int>((getbuf_ >> getlen_) & 1);
}

int GoodCoder::GetByte() {
  if (getlen_ <= 8) FillBits();
  getlen_ -= 8;
  return static_cast<int>((getbuf_ >> getlen_) & 0xFF);
}

// ---- Encode ----

std::int64_t GoodCoder::Encode() {
  Tables& t = *t_;
  StartHuff();
  InitTree();
  int s = 0;
  int r = N - F;
  std::memset(t.text_buf, kSpace, static_cast<std::size_t>(r));
  int len = 0;
  for (std::uint8_t c = 0; len < F && GetInputByte(c); ++len) t.text_buf[r + len] = c;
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
    for (std::uint8_t c = 0; i < last_match_length && GetInputByte(c); ++i) {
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

std::int64_t GoodCoder::Decode(std::int64_t size) {
  Tables& t = *t_;
  StartHuff();
  std::memset(t.text_buf, kSpace, N - F);
  int r = N - F;
  // The output is the ring's bytes in order: they go to the caller a stretch at a time, when
  // the ring wraps and at the end, not one call per byte.
  int flushed = r;
  const auto hand_over = [&](int end) {
    if (end == flushed) return;
    std::uint16_t moved = 0;
    write_(&t.text_buf[flushed], static_cast<std::uint16_t>(end - flushed), moved);
    flushed = end & (N - 1);
  };
  const auto put = [&](std::uint8_t byte) {
    t.text_buf[r] = byte;
    if (++r == N) {
      hand_over(N);
      r = 0;
    }
  };
  std::int64_t count = 0;
  while (count < size) {
    const int c = DecodeChar();
    if (c < 256) {
      if (pad_bits_ > getlen_) break;  // the symbol needed bits past the input's end
      put(static_cast<std::uint8_t>(c));
      ++count;
      continue;
    }
    const int i = (r - DecodePosition() - 1) & (N - 1);
    if (pad_bits_ > getlen_) break;
    const int j = c - 255 + THRESHOLD;
    for (int k = 0; k < j; ++k) put(t.text_buf[(i + k) & (N - 1)]);
    count += j;
  }
  hand_over(r);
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
