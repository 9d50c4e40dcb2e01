/*
 * Matches rows to columns at the lowest total cost, where either may stay unmatched.
 * assignWithLimit lists the pairs below the limit for assignSparse, which splits them into
 * connected parts. solvePart pads each part with dummy rows and columns, so that staying unmatched
 * becomes an ordinary choice, and assignSquare solves the padded square. Its time grows with the
 * cube of the size, so many small parts cost far less than one large matrix.
 */
#include "assignment.h"

#include <algorithm>
#include <limits>
#include <numeric>

std::vector<int> assignSquare(const std::vector<double> &cost, int size) {
    // Rows and columns are 1-based inside; column 0 is the free root.
    const size_t n = static_cast<size_t>(size);
    const double inf = std::numeric_limits<double>::infinity();
    // u and v are the row and column potentials: for the rows placed so far, cost - u - v is never
    // below zero and is zero on matched pairs, which makes the matching the cheapest. minv holds
    // each unused column's smallest such slack, way the column it was reached from.
    std::vector<double> u(n + 1, 0), v(n + 1, 0), minv(n + 1);
    std::vector<size_t> rowOf(n + 1, 0), way(n + 1, 0);
    std::vector<char> used(n + 1);
    for (size_t i = 1; i <= n; ++i) {
        // Row i waits in column 0 while the loop looks for the cheapest path to a column that
        // holds no row.
        rowOf[0] = i;
        size_t j0 = 0;
        std::fill(minv.begin(), minv.end(), inf);
        std::fill(used.begin(), used.end(), 0);
        do {
            used[j0] = 1;
            const size_t i0 = rowOf[j0];
            double delta = inf;
            size_t j1 = 0;
            for (size_t j = 1; j <= n; ++j) {
                if (used[j]) continue;
                const double cur = cost[(i0 - 1) * n + (j - 1)] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            // Shifting the potentials by delta brings the slack of column j1 to zero and keeps
            // matched pairs at zero, so the search can step there.
            for (size_t j = 0; j <= n; ++j) {
                if (used[j]) {
                    u[rowOf[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (rowOf[j0] != 0);
        // Walks the path back to column 0, moving each row on it to its next column, so row i gets
        // a place and no earlier row loses its own.
        do {
            const size_t j1 = way[j0];
            rowOf[j0] = rowOf[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<int> colOf(n, -1);
    for (size_t j = 1; j <= n; ++j) colOf[rowOf[j] - 1] = static_cast<int>(j - 1);
    return colOf;
}

namespace {

// One connected part of the allowed pairs, solved on its own: pairs across
// parts are never matched, so the parts' optima make the whole optimum.
void solvePart(const std::vector<AssignEdge> &edges, const std::vector<size_t> &edgeIdx, double limit,
               const std::vector<size_t> &rowsIn, const std::vector<size_t> &colsIn, std::vector<size_t> &slot,
               std::vector<int> &out) {
    const size_t r = rowsIn.size(), c = colsIn.size();
    // The one pair costs less than limit, which is the price of leaving both sides unmatched, so
    // there is nothing to solve.
    if (r == 1 && c == 1) {
        out[rowsIn[0]] = static_cast<int>(colsIn[0]);
        return;
    }
    // slot: a row's or column's place in this part (rows first, then columns).
    for (size_t i = 0; i < r; ++i) slot[rowsIn[i]] = i;
    const size_t rows = out.size();
    for (size_t j = 0; j < c; ++j) slot[rows + colsIn[j]] = j;
    // Extended square: real pairs top left, "row unmatched" top right,
    // "column unmatched" bottom left, dummies with dummies bottom right.
    const size_t n = r + c;
    const double big = 1e9;
    std::vector<double> m(n * n, big);
    for (size_t e : edgeIdx) {
        const AssignEdge &x = edges[e];
        double &cell = m[slot[static_cast<size_t>(x.row)] * n + slot[rows + static_cast<size_t>(x.col)]];
        cell = std::min(cell, x.cost);
    }
    // With limit 1 and two rows wanting one column at 0.3 and 0.6, the first row wins: 0.3 + 0.5
    // for the idle row is 0.8, against 1.1 the other way round and 1.5 for no match.
    for (size_t i = 0; i < r; ++i) m[i * n + c + i] = limit / 2;
    for (size_t j = 0; j < c; ++j) {
        m[(r + j) * n + j] = limit / 2;
        for (size_t k = 0; k < r; ++k) m[(r + j) * n + c + k] = 0;
    }
    const std::vector<int> a = assignSquare(m, static_cast<int>(n));
    for (size_t i = 0; i < r; ++i) {
        const size_t j = static_cast<size_t>(a[i]);
        // Columns from c on are dummies, so a row given one of them keeps its -1.
        if (j < c && m[i * n + j] < limit) out[rowsIn[i]] = static_cast<int>(colsIn[j]);
    }
}

}  // namespace

std::vector<int> assignSparse(const std::vector<AssignEdge> &edges, int rowCount, int colCount, double limit) {
    std::vector<int> out(static_cast<size_t>(std::max(rowCount, 0)), -1);
    if (rowCount <= 0 || colCount <= 0) return out;
    const size_t rows = static_cast<size_t>(rowCount), cols = static_cast<size_t>(colCount);
    // Union-find over rows (0..rows-1) and columns (rows..rows+cols-1).
    std::vector<size_t> parent(rows + cols);
    std::iota(parent.begin(), parent.end(), size_t{0});
    auto find = [&](size_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    std::vector<char> linked(rows + cols, 0);
    std::vector<size_t> usable;
    for (size_t e = 0; e < edges.size(); ++e) {
        const AssignEdge &x = edges[e];
        // Written as a negation so that a NaN cost is dropped too.
        if (!(x.cost < limit) || x.row < 0 || x.col < 0 || x.row >= rowCount || x.col >= colCount) continue;
        const size_t i = static_cast<size_t>(x.row), j = rows + static_cast<size_t>(x.col);
        parent[find(i)] = find(j);
        linked[i] = linked[j] = 1;
        usable.push_back(e);
    }
    // Lists are kept under the root of each part. A linked row always has a column in its part, so
    // the loop below need only test the rows.
    std::vector<std::vector<size_t>> partRows(rows + cols), partCols(rows + cols), partEdges(rows + cols);
    for (size_t i = 0; i < rows; ++i) {
        if (linked[i]) partRows[find(i)].push_back(i);
    }
    for (size_t j = 0; j < cols; ++j) {
        if (linked[rows + j]) partCols[find(rows + j)].push_back(j);
    }
    for (size_t e : usable) partEdges[find(static_cast<size_t>(edges[e].row))].push_back(e);
    std::vector<size_t> slot(rows + cols, 0);
    for (size_t p = 0; p < partRows.size(); ++p) {
        if (!partRows[p].empty()) solvePart(edges, partEdges[p], limit, partRows[p], partCols[p], slot, out);
    }
    return out;
}

std::vector<int> assignWithLimit(const std::vector<double> &cost, int rowCount, int colCount, double limit) {
    std::vector<AssignEdge> edges;
    for (int i = 0; i < rowCount; ++i) {
        for (int j = 0; j < colCount; ++j) {
            const double x = cost[static_cast<size_t>(i) * static_cast<size_t>(colCount) + static_cast<size_t>(j)];
            if (x < limit) edges.push_back(AssignEdge{i, j, x});
        }
    }
    return assignSparse(edges, rowCount, colCount, limit);
}
