// Optimal one-to-one assignment with a cost limit: rows and columns may stay
// unmatched, and a pair is matched only where that lowers the total below
// leaving both unmatched (each unmatched side costs limit / 2).
#ifndef TQ_TRACK_ASSIGNMENT_H
#define TQ_TRACK_ASSIGNMENT_H

#include <vector>

// cost is rows x cols, row-major. Returns, per row, its column or -1. Pairs
// whose cost is not below limit are never matched.
std::vector<int> assignWithLimit(const std::vector<double> &cost, int rows, int cols, double limit);

// The same over the allowed pairs only (rows x cols with few pairs: boxes
// near their tracks); a pair given twice counts at its lower cost.
struct AssignEdge {
    int row = 0, col = 0;
    double cost = 0;
};
std::vector<int> assignSparse(const std::vector<AssignEdge> &edges, int rows, int cols, double limit);

// Minimum-cost perfect assignment of a square n x n matrix (Hungarian method
// with potentials, O(n^3)). Returns, per row, its column.
std::vector<int> assignSquare(const std::vector<double> &cost, int n);

#endif
