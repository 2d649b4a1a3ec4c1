// A frozen copy of the Good encoder as it stood before its speed work, for tests only: the
// coder's output must stay identical to this one's bit for bit on every input (the match
// finder's choice among equal matches, the tree's updates and rebuilds, the ring bytes no input
// has reached). Plain and slow on purpose; do not optimise it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace transport::testing {

class GoodEncoderReference {
 public:
  // Runs one fresh coder over input and moves its output out; an empty input gives an empty
  // result, since Run returns before any bit is written.
  static std::vector<std::uint8_t> Encode(const std::vector<std::uint8_t>& input) {
    GoodEncoderReference coder(input);
    coder.Run();
    return std::move(coder.out_);
  }

 private:
  // Ring size; positions wrap with & (N - 1), so it must stay a power of two.
  static constexpr int N = 4096;
  // Longest match, and the length of the key each tree node compares.
  static constexpr int F = 60;
  static constexpr int THRESHOLD = 2;
  // The empty link, one past the last ring position; splices write dad[NIL] when a moved child is
  // NIL, hence the N + 1 slots in dad.
  static constexpr int NIL = N;
  // 256 literals plus one symbol per match length 3..60: 314 symbols, T = 627 tree nodes, root at
  // R = 626.
  static constexpr int N_CHAR = 256 - THRESHOLD + F;
  static constexpr int T = N_CHAR * 2 - 1;
  static constexpr int R = T - 1;
  static constexpr unsigned MAX_FREQ = 0x8000;

  // rson[N + 1 .. N + 256] are the tree roots, one per first byte; prnt[T + c] is the node of
  // symbol c; son[i] >= T marks a leaf, else the node's children are son[i] and son[i] + 1.
  // text_buf mirrors its first F - 1 bytes past N, so a key near the end reads on without
  // wrapping.
  struct Tables {
    std::uint8_t text_buf[N + F - 1 + 8];
    std::uint16_t lson[N + 1];
    std::uint16_t rson[N + 257];
    std::uint16_t dad[N + 1];
    std::uint16_t freq[T + 1];
    std::uint16_t prnt[T + N_CHAR];
    std::uint16_t son[T];
  };

  // new Tables() value-initialises, so every array starts at zero, and ring bytes that neither the
  // space fill nor any input reaches compare as zero.
  explicit GoodEncoderReference(const std::vector<std::uint8_t>& input)
      : in_(input), t_(new Tables()) {}

  bool GetInputByte(std::uint8_t& byte) {
    if (pos_ == in_.size()) return false;
    byte = in_[pos_++];
    return true;
  }

  // Empties every root and marks every position as outside the tree, the state DeleteNode skips;
  // InsertNode sets both links of any node it adds, so lson needs no reset.
  void InitTree() {
    for (int i = N + 1; i <= N + 256; ++i) t_->rson[i] = NIL;
    for (int i = 0; i < N; ++i) t_->dad[i] = NIL;
    t_->dad[N] = NIL;
  }

  // Starts at 1 because both keys hang under the root of the same first byte; returns the count of
  // equal leading bytes, at most F.
  static int EqualPrefix(const std::uint8_t* a, const std::uint8_t* b) {
    int i = 1;
    while (i < F && a[i] == b[i]) ++i;
    return i;
  }

  // Adds the key at r while tracking the longest match met on the way down, left in match_length_
  // and match_position_. A key equal to an existing one over all F bytes takes that node's place,
  // and the old node leaves the tree.
  void InsertNode(int r) {
    Tables& t = *t_;
    const std::uint8_t* key = &t.text_buf[r];
    int cmp = 1;
    // cmp starts positive so the first step takes the root's rson; a root never gets an lson, so
    // lson needs no slots for roots.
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
        // Distance back minus one: r = 5 and p = 4000 give ((5 - 4000) & 4095) - 1 = 100.
        const int code = ((r - p) & (N - 1)) - 1;
        if (i > match_length_) {
          match_position_ = code;
          match_length_ = i;
          if (match_length_ >= F) break;
        } else if (i == match_length_ && code < match_position_) {
          match_position_ = code;
        }
      }
    }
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

  // A position never inserted, or already replaced by a newer equal key, has dad NIL and is left
  // alone.
  void DeleteNode(int p) {
    Tables& t = *t_;
    if (t.dad[p] == NIL) return;
    int q;
    if (t.rson[p] == NIL) {
      q = t.lson[p];
    } else if (t.lson[p] == NIL) {
      q = t.rson[p];
    } else {
      // With two children, q is the rightmost node of the left subtree; when it is not p's direct
      // child it is first unhooked from its old place.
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

  // Every symbol starts with count 1 in leaves 0..N_CHAR-1, and internal nodes N_CHAR..R each join
  // the next two nodes, so freq stays ascending.
  void StartHuff() {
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
    // Above any real count, so the upward scan in UpdateFreq stops at T at the latest.
    t.freq[T] = 0xFFFF;
    // Only the root has parent 0, so UpdateFreq's walk ends after the root.
    t.prnt[R] = 0;
  }

  void Reconst() {
    Tables& t = *t_;
    for (int i = 0, j = 0; i < T; ++i) {
      if (t.son[i] >= T) {
        // Halves rounding up so no count reaches zero: 5 becomes 3, 1 stays 1.
        t.freq[j] = static_cast<std::uint16_t>((t.freq[i] + 1) / 2);
        t.son[j] = t.son[i];
        ++j;
      }
    }
    for (int i = 0, j = N_CHAR; j < T; i += 2, ++j) {
      const unsigned f = t.freq[i] + t.freq[i + 1];
      // Finds the slot after the last count not above f, so a new node goes after equal counts,
      // then shifts the j - k nodes from there up by one.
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

  // Adds one to c's leaf and each ancestor; a node that outgrows its right neighbour swaps places
  // with the last node still below its new count, so freq stays ascending, and the walk goes on
  // from the new place.
  void UpdateFreq(int c) {
    Tables& t = *t_;
    if (t.freq[R] >= MAX_FREQ) Reconst();
    c = t.prnt[c + T];
    do {
      const unsigned k = ++t.freq[c];
      if (k > t.freq[c + 1]) {
        int l = c + 1;
        while (k > t.freq[++l]) {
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

  // One bit at a time, most significant first.
  void PutBit(unsigned bit) {
    bits_ = static_cast<std::uint8_t>((bits_ << 1) | bit);
    if (++bit_count_ == 8) {
      out_.push_back(bits_);
      bit_count_ = 0;
    }
  }

  void PutBits(int n, unsigned value) {
    for (int i = n - 1; i >= 0; --i) PutBit((value >> i) & 1);
  }

  // Each node on the path from the leaf up to, but not including, the root gives its position's
  // parity: children sit at son and son + 1 with son even from StartHuff and Reconst, and swaps
  // keep those values.
  void EncodeChar(unsigned c) {
    std::vector<unsigned> path;  // leaf first
    int k = t_->prnt[c + T];
    do {
      path.push_back(static_cast<unsigned>(k & 1));
      k = t_->prnt[k];
    } while (k != R);
    for (auto it = path.rbegin(); it != path.rend(); ++it) PutBit(*it);
    // Counts change only after the code is sent, so a decoder taking the same steps keeps the same
    // tree.
    UpdateFreq(static_cast<int>(c));
  }

  // For c = 291, upper is 4, the first 5-bit code, 01010, followed by the low bits 100011.
  void EncodePosition(unsigned c) {
    // The prefix code of the upper 6 bits: lengths 3 (1 code), 4 (3), 5 (8), 6 (12), 7 (24),
    // 8 (16), each code the previous plus one, widened with zero bits.
    static constexpr int kCountPerLength[6] = {1, 3, 8, 12, 24, 16};
    const unsigned upper = c >> 6;
    unsigned code = 0;
    int length = 3;
    unsigned value = 0;
    for (int group = 0; group < 6; ++group) {
      code <<= (3 + group - length);
      length = 3 + group;
      for (int i = 0; i < kCountPerLength[group]; ++i, ++value, ++code) {
        if (value == upper) {
          PutBits(length, code);
          PutBits(6, c & 0x3F);
          return;
        }
      }
    }
  }

  // The first N - F ring bytes are spaces and the next F hold the lookahead; each step sends a
  // literal or a length and position, then for each byte consumed deletes the oldest key at s,
  // stores the byte and inserts the key at r.
  void Run() {
    Tables& t = *t_;
    StartHuff();
    InitTree();
    int s = 0;
    int r = N - F;
    std::memset(t.text_buf, 0x20, static_cast<std::size_t>(r));
    int len = 0;
    for (std::uint8_t c = 0; len < F && GetInputByte(c); ++len) t.text_buf[r + len] = c;
    if (len == 0) return;
    // Lets the lookahead match text starting in the space fill; the match these calls leave is
    // overwritten by InsertNode(r).
    for (int i = 1; i <= F; ++i) InsertNode(r - i);
    InsertNode(r);
    do {
      // A key can run past the end of input into old ring bytes, so the match is cut to the bytes
      // left.
      if (match_length_ > len) match_length_ = len;
      if (match_length_ <= THRESHOLD) {
        match_length_ = 1;
        EncodeChar(t.text_buf[r]);
      } else {
        // Lengths 3..60 become symbols 256..313: length 3 gives 255 - 2 + 3.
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
      // Input has ended: the window still moves, nothing is stored, and keys are inserted only
      // while lookahead remains.
      while (i++ < last_match_length) {
        DeleteNode(s);
        s = (s + 1) & (N - 1);
        r = (r + 1) & (N - 1);
        if (--len) InsertNode(r);
      }
    } while (len > 0);
    // Pads the last byte with zero bits on the right.
    if (bit_count_ > 0) out_.push_back(static_cast<std::uint8_t>(bits_ << (8 - bit_count_)));
  }

  const std::vector<std::uint8_t>& in_;
  std::size_t pos_ = 0;
  std::unique_ptr<Tables> t_;
  std::vector<std::uint8_t> out_;
  std::uint8_t bits_ = 0;
  int bit_count_ = 0;
  int match_position_ = 0;
  int match_length_ = 0;
};

}  // namespace transport::testing
