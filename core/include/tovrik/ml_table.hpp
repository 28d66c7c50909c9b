// Descriptor tables as the forest reads them: rows of 64-bit floats, held
// either as a list of row vectors (rows may differ in length) or as one block
// of memory with a fixed row stride (every row as long as the table is wide).
#pragma once

#include <cstddef>
#include <vector>

namespace tovrik {

using Table = std::vector<std::vector<double>>;

// A borrowed, read-only view of a table; the table must outlive the view.
class TableView {
 public:
  TableView() = default;
  // The rows of `t`, each of its own length.
  TableView(const Table& t)  // NOLINT: a table is a view of itself
      : list_(t.data()), rows_(t.size()) {}
  // `rows` rows of `cols` values, row i starting at base + i * row_stride.
  static TableView strided(const double* base, std::size_t rows, std::size_t cols,
                           std::size_t row_stride) {
    TableView v;
    v.base_ = base;
    v.rows_ = rows;
    v.cols_ = cols;
    v.stride_ = row_stride;
    return v;
  }

  std::size_t rows() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  std::size_t row_len(std::size_t i) const { return list_ != nullptr ? list_[i].size() : cols_; }
  // The first value of row i (not to be read when the row is empty).
  const double* row(std::size_t i) const { return list_ != nullptr ? list_[i].data() : base_ + i * stride_; }
  // True when every row holds exactly `cols()` values.
  bool uniform() const { return list_ == nullptr; }
  std::size_t cols() const { return cols_; }

 private:
  const std::vector<double>* list_ = nullptr;
  const double* base_ = nullptr;
  std::size_t rows_ = 0, cols_ = 0, stride_ = 0;
};

}  // namespace tovrik
