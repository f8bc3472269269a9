"""Value types of pdf_backend.types side by side with PyMuPDF's: construction,
MuPDF's single-precision geometry, operators, the sequence protocol, PNG
output and the errors of bad input."""

import copy
import math
import pathlib
import pickle
import random
import struct
import zlib

import pymupdf
import pytest

from pdf_backend import types as T

INF = (-2147483648.0, -2147483648.0, 2147483520.0, 2147483520.0)
EMPTY = (2147483520.0, 2147483520.0, -2147483648.0, -2147483648.0)


def same(ours, theirs):
    """Element for element equal, NaN equal to NaN, and equal by both sides'
    own comparison where the values are comparable."""
    a, b = tuple(ours), tuple(theirs)
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if hasattr(x, "__len__"):
            if not same(x, y):
                return False
        elif not (x == y or (x != x and y != y)):
            return False
    if not any(isinstance(v, float) and v != v for v in _flat(a)):
        assert ours == theirs and theirs == ours
    return True


def _flat(values):
    for v in values:
        if hasattr(v, "__len__"):
            yield from _flat(v)
        else:
            yield v


# --- construction -------------------------------------------------------------

@pytest.mark.parametrize("args", [
    (),
    (1, 2, 3, 4),
    (1.5, -2.25, 3e10, 4),
    ((1, 2), (3, 4)),
    ([1, 2], [3.5, 4]),
    ("point objects",),
    ([1, 2, 3, 4],),
    ((1.1, 2.2, 3.3, 4.4),),
    ("pymupdf rect",),
    ("pymupdf irect",),
    ("own rect",),
])
def test_rect_construction_forms(args):
    if args == ("point objects",):
        ours, theirs = T.Rect(T.Point(1, 2), pymupdf.Point(3, 4)), pymupdf.Rect(pymupdf.Point(1, 2), pymupdf.Point(3, 4))
    elif args == ("pymupdf rect",):
        ours, theirs = T.Rect(pymupdf.Rect(0.1, 0.2, 0.3, 0.4)), pymupdf.Rect(0.1, 0.2, 0.3, 0.4)
    elif args == ("pymupdf irect",):
        ours, theirs = T.Rect(pymupdf.IRect(1, 2, 3, 4)), pymupdf.Rect(pymupdf.IRect(1, 2, 3, 4))
    elif args == ("own rect",):
        src = T.Rect(5, 6, 7, 8)
        ours, theirs = T.Rect(src), pymupdf.Rect(5, 6, 7, 8)
        ours.x0 = 0
        assert src.x0 == 5  # a copy, not a view
        theirs.x0 = 0.0
    else:
        ours, theirs = T.Rect(*args), pymupdf.Rect(*args)
    assert same(ours, theirs)
    assert repr(ours) == repr(theirs)
    assert all(type(v) is float for v in (ours.x0, ours.y0, ours.x1, ours.y1))


@pytest.mark.parametrize("args", [(), (1, 2), (0.1, -3), ((5, 6),), ([5.5, 6],)])
def test_point_construction_forms(args):
    ours, theirs = T.Point(*args), pymupdf.Point(*args)
    assert same(ours, theirs) and repr(ours) == repr(theirs)
    assert same(T.Point(ours), theirs) and same(T.Point(theirs), theirs)
    assert type(ours.x) is float and type(ours.y) is float


@pytest.mark.parametrize("args", [
    (),                          # all zeros, as PyMuPDF
    (1, 2, 3, 4, 5, 6),
    (2, 2),                      # scale
    (0.5, 3),
    (90,), (180,), (270,), (-90,), (45,), (30.5,), (1e-7,), (725.3,),   # rotation in degrees
    ([1, 0, 0, 1, 10, 20],),
    ((0.1, 0.2, 0.3, 0.4, 0.5, 0.6),),
])
def test_matrix_construction_forms(args):
    ours, theirs = T.Matrix(*args), pymupdf.Matrix(*args)
    assert same(ours, theirs) and repr(ours) == repr(theirs)
    assert same(T.Matrix(theirs), theirs) and same(T.Matrix(ours), theirs)
    assert same(T.Matrix(pymupdf.Identity), pymupdf.Identity)
    assert list(ours) == [ours.a, ours.b, ours.c, ours.d, ours.e, ours.f]


def test_quad_construction_forms():
    r = pymupdf.Rect(1, 2, 30, 40)
    theirs = r.quad
    points = [(1, 2), (30, 2), (1, 40), (30, 40)]
    for ours in (T.Quad(T.Rect(r)), T.Quad(r), T.Quad(tuple(r)), T.Quad(theirs),
                 T.Quad(points), T.Quad(*points), T.Quad([T.Point(p) for p in points]),
                 T.Quad(T.Quad(points)), T.Rect(r).quad):
        assert same(ours, theirs)
        assert repr(ours) == repr(theirs)
        assert (ours.ul, ours.ur, ours.ll, ours.lr) == (theirs.ul, theirs.ur, theirs.ll, theirs.lr)
        assert all(isinstance(c, T.Point) for c in ours)
    assert same(T.Quad(), pymupdf.Quad())


# --- rectangles ---------------------------------------------------------------

RECTS = [
    (0, 0, 0, 0),                 # Rect(): empty
    (0, 0, 10, 10),
    (5, 5, 15, 15),               # overlaps
    (10, 0, 20, 10),              # touches an edge
    (20, 20, 30, 30),             # disjoint
    (2, 2, 1, 1),                 # invalid
    (3, 3, 3, 8),                 # zero width
    (0.1, 0.2, 0.3, 0.4),         # not exact in single precision
    (1.0, 0.0, 1.0000000001, 1),  # not empty in double, empty in single
    (-1e10, 0, 1e10, 1e-7),       # beyond the infinite bounds
    INF,
    EMPTY,
]


@pytest.mark.parametrize("a", RECTS)
@pytest.mark.parametrize("b", RECTS)
def test_union_intersection_and_containment(a, b):
    ra, rb, fa, fb = T.Rect(a), T.Rect(b), pymupdf.Rect(a), pymupdf.Rect(b)
    assert same(ra | rb, fa | fb)
    assert same(ra & rb, fa & fb)
    assert same(ra | fb, fa | fb)                     # PyMuPDF's rect as operand
    assert ra.intersects(rb) == fa.intersects(fb)
    assert (rb in ra) == (fb in fa) == ra.contains(rb)
    # in place, returning itself
    r = T.Rect(a)
    assert r.include_rect(b) is r and same(r, pymupdf.Rect(a).include_rect(b))
    r = T.Rect(a)
    assert r.intersect(b) is r and same(r, pymupdf.Rect(a).intersect(b))
    assert ra == T.Rect(a)                            # operators leave operands alone


@pytest.mark.parametrize("a", RECTS)
@pytest.mark.parametrize("p", [(0, 0), (5, 5), (10, 10), (10, 5), (-1, 3), (0.3, 0.4),
                               (1e10, 5), (-3e9, -3e9), (2147483520.0, 0)])
def test_points_and_rectangles(a, p):
    ra, fa = T.Rect(a), pymupdf.Rect(a)
    # A tuple point and a Point object take different roads in MuPDF (the
    # tuple is clamped onto the infinite bounds); both must agree.
    assert same(ra | p, fa | p)
    assert same(ra | T.Point(p), fa | pymupdf.Point(p))
    assert same(ra | pymupdf.Point(p), fa | pymupdf.Point(p))
    assert (p in ra) == (p in fa)
    assert (T.Point(p) in ra) == (pymupdf.Point(p) in fa)
    r = T.Rect(a)
    assert r.include_point(p) is r and same(r, pymupdf.Rect(a).include_point(p))


def test_rect_properties_match():
    for a in RECTS + [(-5, -5, 5, 5), (0, 0, 612, 792)]:
        ours, theirs = T.Rect(a), pymupdf.Rect(a)
        for name in ("width", "height", "is_empty", "is_infinite", "is_valid"):
            assert getattr(ours, name) == getattr(theirs, name), (a, name)
        assert abs(ours) == abs(theirs)
        for name in ("tl", "tr", "bl", "br", "top_left", "top_right", "bottom_left", "bottom_right"):
            corner = getattr(ours, name)
            assert isinstance(corner, T.Point) and same(corner, getattr(theirs, name))
        assert same(ours.quad, theirs.quad)
        n = T.Rect(a)
        assert n.normalize() is n and same(n, pymupdf.Rect(a).normalize())
    assert T.Rect(INF).is_infinite and T.Rect(EMPTY).is_empty and not T.Rect(EMPTY).is_infinite


def test_number_in_rect_means_a_coordinate():
    assert (3 in T.Rect(1, 2, 3, 4)) and (2.0 in T.Rect(1, 2, 3, 4)) and (5 not in T.Rect(1, 2, 3, 4))


def test_rect_contains_a_quad():
    q = pymupdf.Rect(2, 2, 4, 4).quad * pymupdf.Matrix(10)
    for outer in [(0, 0, 10, 10), (2.5, 2.5, 4, 4)]:
        assert (q in T.Rect(outer)) == (q in pymupdf.Rect(outer))
        assert (T.Quad(q) in T.Rect(outer)) == (q in pymupdf.Rect(outer))


# --- transforms -----------------------------------------------------------------

MATRICES = [
    (1, 0, 0, 1, 0, 0),
    (2, 0, 0, 3, 10, -20),
    (-1, 0, 0, -1, 0, 0),
    (0, 1, -1, 0, 0, 0),          # quarter turns take their own road in MuPDF
    (0, -1, 1, 0, 612, 0),
    tuple(pymupdf.Matrix(30)),
    tuple(pymupdf.Matrix(-135.5)),
    (1, 0.5, 0.25, 1, 3, 4),      # shear
    (1e-8, 1e-9, -1e-9, 1e-8, 0, 0),  # tiny b and c count as axis-aligned
    (0, 0, 0, 0, 0, 0),
    (0.1, 0.2, 0.3, 0.4, 0.5, 0.6),
]


@pytest.mark.parametrize("m", MATRICES)
@pytest.mark.parametrize("a", RECTS + [(0, 0, 612, 792), (1e10, 147.5, 0.5, 904.8)])
def test_transforms(a, m):
    ours, theirs = T.Rect(a) * T.Matrix(m), pymupdf.Rect(a) * pymupdf.Matrix(m)
    assert same(ours, theirs)
    assert same(T.Rect(a) * m, theirs)                       # matrix as a plain tuple
    assert same(T.Rect(a) * pymupdf.Matrix(m), theirs)
    r = T.Rect(a)
    assert r.transform(m) is r and same(r, theirs)
    q, fq = T.Rect(a).quad * T.Matrix(m), pymupdf.Rect(a).quad * pymupdf.Matrix(m)
    assert same(q, fq)
    assert same(q.rect, fq.rect) and q.is_empty == fq.is_empty and q.is_rectangular == fq.is_rectangular
    q2 = T.Quad(a)
    assert q2.transform(m) is q2 and same(q2, fq)
    for p in [(0, 0), (0.1, 0.7), (612, 792), (-3.3, 1e6)]:
        pt = T.Point(p)
        assert same(pt * T.Matrix(m), pymupdf.Point(p) * pymupdf.Matrix(m))
        assert pt.transform(m) is pt and same(pt, pymupdf.Point(p) * pymupdf.Matrix(m))


@pytest.mark.parametrize("angle", [0, 15, 30, 45, 60, 90, 120, 180, 225, 270, 333.3])
@pytest.mark.parametrize("r", [(0, 0, 100, 50), (10, 20, 10.5, 20.1), (0, 0, 100, 0)])
def test_quads_from_rotated_rects(r, angle):
    theirs = pymupdf.Rect(r).quad * pymupdf.Matrix(angle)
    for ours in (T.Quad(r) * T.Matrix(angle), T.Rect(r).quad * pymupdf.Matrix(angle)):
        assert same(ours, theirs)
        assert ours.is_rectangular == theirs.is_rectangular
        assert ours.is_empty == theirs.is_empty
        assert same(ours.rect, theirs.rect)
    skew = T.Quad([(0, 0), (10, 0), (3, 10), (13, 11)])
    assert skew.is_rectangular == pymupdf.Quad([(0, 0), (10, 0), (3, 10), (13, 11)]).is_rectangular


def test_quad_corners_share_storage():
    q = T.Quad(T.Rect(0, 0, 10, 10))
    ul = q.ul
    ul.x = 5
    assert q[0] == (5, 0) and q.rect == (0, 0, 10, 10)
    q.ur = (20, 0)
    q[3] = pymupdf.Point(20, 10)
    assert q == pymupdf.Quad([(5, 0), (20, 0), (0, 10), (20, 10)])
    del q
    assert ul == (5, 0)  # the corner keeps its quad alive


# --- matrices ---------------------------------------------------------------------

@pytest.mark.parametrize("m1", MATRICES)
@pytest.mark.parametrize("m2", MATRICES[:7])
def test_matrix_products(m1, m2):
    theirs = pymupdf.Matrix(m1) * pymupdf.Matrix(m2)
    assert same(T.Matrix(m1) * T.Matrix(m2), theirs)
    assert same(T.Matrix(m1) * m2, theirs)
    m = T.Matrix()
    assert m.concat(m1, pymupdf.Matrix(m2)) is m and same(m, theirs)
    assert same(T.Point(3, 7) * (T.Matrix(m1) * T.Matrix(m2)), pymupdf.Point(3, 7) * theirs)


def test_matrix_product_applies_the_left_matrix_first():
    scale, shift = T.Matrix(2, 3), T.Matrix(1, 0, 0, 1, 10, 20)
    assert T.Point(1, 1) * (scale * shift) == (12, 23)
    assert T.Point(1, 1) * (shift * scale) == (22, 63)


@pytest.mark.parametrize("m", MATRICES + [
    (1, 2, 2, 4, 0, 0),                                   # singular
    (0.5, 0, 0, 1e-200, 0, 0),                            # singular once in single precision
    (1e-8, 0, 0, 1e-8, 0, 0),                             # determinant below double epsilon
    (1.0, 0.0, 508.29, -1.0, -630.7796337541511, 0.5),    # e rounds on a tie in single precision
    (525.0, -467.3388790854809, 182.30687000260787, 612.0, 0.0, -981.5901228912301),
])
def test_matrix_inverse(m):
    theirs = ~pymupdf.Matrix(m)
    ours = T.Matrix(m)
    inv = ours.invert()
    assert isinstance(inv, T.Matrix) and same(inv, theirs)
    assert same(~ours, theirs)
    assert same(ours, pymupdf.Matrix(m))   # unchanged


@pytest.mark.parametrize("m", MATRICES)
def test_matrix_pre_operations_and_properties(m):
    for theta in (0, 90, 180, 270, -90, 360, 450, 33.3, -725.3, 1e-6, 89.999999):
        ours = T.Matrix(m)
        assert ours.prerotate(theta) is ours and same(ours, pymupdf.Matrix(m).prerotate(theta)), theta
    assert same(T.Matrix(m).prescale(2, -0.5), pymupdf.Matrix(m).prescale(2, -0.5))
    assert same(T.Matrix(m).pretranslate(7, -3.5), pymupdf.Matrix(m).pretranslate(7, -3.5))
    assert T.Matrix(m).is_rectilinear == pymupdf.Matrix(m).is_rectilinear
    assert T.Matrix(m).norm() == abs(T.Matrix(m)) == abs(pymupdf.Matrix(m))
    assert bool(T.Matrix(m)) == bool(pymupdf.Matrix(m))


def test_prerotate_by_a_huge_or_odd_angle_ends():
    assert all(math.isnan(v) for v in T.Matrix(1, 1).prerotate(float("inf"))[:4])
    assert all(math.isfinite(v) for v in T.Matrix(1, 1).prerotate(1e300))


# --- points -------------------------------------------------------------------------

@pytest.mark.parametrize("p, q", [((1, 2), (3, 4)), ((0.1, 0.2), (-0.3, 7)), ((0, 0), (0, 0))])
def test_point_arithmetic(p, q):
    P, F = T.Point(p), pymupdf.Point(p)
    for ours, theirs in [
        (P + q, F + q), (P - q, F - q), (P + T.Point(q), F + pymupdf.Point(q)),
        (P + pymupdf.Point(q), F + pymupdf.Point(q)), (P + 2.5, F + 2.5), (P - 1, F - 1),
        (-P, -F), (P * 3, F * 3), (P * 0.1, F * 0.1), (P / 3, F / 3), (P / -0.7, F / -0.7),
    ]:
        assert isinstance(ours, T.Point) and same(ours, theirs)
    assert abs(P) == abs(F)
    assert bool(P) == bool(F)
    assert P == p and P == list(p) and P != (p[0], p[1], 0) and P != "ab" and P != None  # noqa: E711


# --- a seeded sweep over many values ---------------------------------------------------

def test_random_sweep_against_pymupdf():
    rnd = random.Random(20240611)
    specials = [0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1e-7, 1e-9, 3.3, 612.0, 792.0, 1e10,
                -2147483648.0, 2147483520.0, 1.0000000001]

    def num():
        c = rnd.random()
        if c < 0.3:
            return rnd.choice(specials)
        if c < 0.6:
            return round(rnd.uniform(-1000, 1000), rnd.randint(0, 4))
        return rnd.uniform(-1000, 1000)

    def rect():
        if rnd.random() < 0.5:
            x, y = num(), num()
            return (x, y, x + abs(num()), y + abs(num()))
        return tuple(num() for _ in range(4))

    def matrix():
        c = rnd.random()
        if c < 0.2:
            return (num(), 0.0, 0.0, num(), num(), num())
        if c < 0.35:
            return (0.0, num(), num(), 0.0, num(), num())
        if c < 0.5:
            return tuple(pymupdf.Matrix(rnd.uniform(-720, 720)))
        return tuple(num() for _ in range(6))

    for _ in range(2500):
        a, b, m, m2, p = rect(), rect(), matrix(), matrix(), (num(), num())
        ctx = (a, b, m, m2, p)
        assert same(T.Rect(a) * m, pymupdf.Rect(a) * pymupdf.Matrix(m)), ctx
        assert same(T.Rect(a) | b, pymupdf.Rect(a) | b), ctx
        assert same(T.Rect(a) & b, pymupdf.Rect(a) & b), ctx
        assert same(T.Rect(a) | p, pymupdf.Rect(a) | p), ctx
        assert (p in T.Rect(a)) == (p in pymupdf.Rect(a)), ctx
        assert T.Rect(a).intersects(b) == pymupdf.Rect(a).intersects(b), ctx
        assert same(T.Matrix(m) * m2, pymupdf.Matrix(m) * pymupdf.Matrix(m2)), ctx
        assert same(T.Matrix(m).invert(), ~pymupdf.Matrix(m)), ctx
        assert same(T.Point(p) * m, pymupdf.Point(p) * pymupdf.Matrix(m)), ctx
        fq = pymupdf.Rect(a).quad * pymupdf.Matrix(m)
        q = T.Quad(a) * m
        assert same(q, fq) and q.is_rectangular == fq.is_rectangular and q.is_empty == fq.is_empty, ctx


# --- sequence protocol, equality, hashing, copies -----------------------------------------

@pytest.mark.parametrize("ours, theirs", [
    (T.Point(1, 2), pymupdf.Point(1, 2)),
    (T.Rect(1, 2, 3, 4), pymupdf.Rect(1, 2, 3, 4)),
    (T.Matrix(1, 2, 3, 4, 5, 6), pymupdf.Matrix(1, 2, 3, 4, 5, 6)),
    (T.Quad(T.Rect(1, 2, 3, 4)), pymupdf.Rect(1, 2, 3, 4).quad),
])
def test_sequence_protocol(ours, theirs):
    n = len(theirs)
    assert len(ours) == n
    assert tuple(ours) == tuple(theirs)
    assert [ours[i] for i in range(-n, n)] == [theirs[i] for i in range(-n, n)]
    assert ours[1:] == theirs[1:] and ours[::-1] == theirs[::-1]
    with pytest.raises(IndexError):
        ours[n]
    with pytest.raises(TypeError):
        ours["x"]
    assert ours == theirs and theirs == ours and ours == tuple(theirs)
    assert not (ours != theirs)
    assert ours != tuple(theirs)[:-1] and ours != 5 and ours != None  # noqa: E711
    assert bool(ours) and not bool(type(ours)())
    if isinstance(ours, T.Matrix):
        with pytest.raises(TypeError):
            hash(ours)  # mutable and compared by value, as PyMuPDF's
    else:
        assert hash(ours) == hash(theirs)
    for clone in (copy.copy(ours), copy.deepcopy(ours), pickle.loads(pickle.dumps(ours))):
        assert type(clone) is type(ours) and clone == ours and clone is not ours


def test_item_assignment():
    r = T.Rect()
    r[0], r[3] = 1, 2.5
    m = T.Matrix(1, 1)
    m[4] = 7
    p = T.Point()
    p[1] = True
    assert r == (1, 0, 0, 2.5) and m == (1, 0, 0, 1, 7, 0) and p == (0, 1)
    for obj, index in ((r, 4), (r, -1), (m, 6), (p, 2)):
        with pytest.raises(IndexError, match="index out of range"):
            obj[index] = 0
    with pytest.raises(TypeError):
        r[0] = "a"
    with pytest.raises(TypeError):
        r.x0 = None
    r.x1 = 9
    assert r.x1 == 9.0 and type(r.x1) is float


def test_pymupdf_arithmetic_with_our_values():
    # PyMuPDF takes our values where it reads them as sequences.
    assert pymupdf.Rect(1, 2, 3, 4) * T.Matrix(2, 2) == (2, 4, 6, 8)
    assert pymupdf.Matrix(T.Matrix(90)) == pymupdf.Matrix(90)
    assert pymupdf.Quad(T.Quad(T.Rect(1, 2, 3, 4))) == pymupdf.Rect(1, 2, 3, 4).quad


# --- errors -----------------------------------------------------------------------------

@pytest.mark.parametrize("call, kind, text", [
    (lambda: T.Rect(1, 2, 3), ValueError, "Rect: bad args"),
    (lambda: T.Rect(1, 2, 3, 4, 5), ValueError, "Rect: bad args"),
    (lambda: T.Rect([1, 2, 3]), ValueError, "Rect: bad seq len"),
    (lambda: T.Rect(None), ValueError, "Rect: bad args"),
    (lambda: T.Rect(1, 2, 3, "4"), TypeError, "must be real number"),
    (lambda: T.Rect((1, 2), (3,)), ValueError, "Point: bad seq len"),
    (lambda: T.Point(1, 2, 3), ValueError, "Point: bad seq len"),
    (lambda: T.Point([1]), ValueError, "Point: bad seq len"),
    (lambda: T.Point(5), ValueError, "Point: bad args"),
    (lambda: T.Matrix(1, 2, 3), ValueError, "Matrix: bad args"),
    (lambda: T.Matrix(1, 2, 3, 4, 5, 6, 7), ValueError, "Matrix: bad seq len"),
    (lambda: T.Matrix([1, 2, 3]), ValueError, "Matrix: bad seq len"),
    (lambda: T.Matrix(None), ValueError, "Matrix: bad args"),
    (lambda: T.Quad([1, 2, 3]), ValueError, "Quad: bad seq len"),
    (lambda: T.Quad([(0, 0), (1, 0), (0, 1), (1,)]), ValueError, "Point: bad seq len"),
    (lambda: T.Quad(1, 2), ValueError, "Quad: bad args"),
    (lambda: T.Rect(0, 0, 1, 1) | None, ValueError, "bad operand 2"),
    (lambda: T.Rect(0, 0, 1, 1) | (1, 2, 3), ValueError, "bad operand 2"),
    (lambda: T.Rect(0, 0, 1, 1) & 5, ValueError, "bad operand 2"),
    (lambda: T.Rect(0, 0, 1, 1) & (1, 2), ValueError, "Rect: bad seq len"),
    (lambda: T.Rect(0, 0, 1, 1) * (1, 2), ValueError, "Matrix: bad seq len"),
    (lambda: T.Rect(0, 0, 1, 1) * None, TypeError, "unsupported operand"),
    (lambda: T.Rect(0, 0, 1, 1).transform([1, 0, 0, 1]), ValueError, "Matrix: bad seq len"),
    (lambda: T.Rect(0, 0, 1, 1).include_point((1, 2, 3)), ValueError, "Point: bad seq len"),
    (lambda: T.Rect(0, 0, 1, 1).include_rect((1, 2)), ValueError, "Rect: bad seq len"),
    (lambda: T.Matrix(1, 1).concat((1, 0, 0, 1), T.Matrix()), ValueError, "Matrix: bad seq len"),
    (lambda: T.Point(1, 2) / 0, ZeroDivisionError, "division by zero"),
    (lambda: T.Point(1, 2) + (1, 2, 3), ValueError, "Point: bad seq len"),
    (lambda: T.Point(1, 2) * "abcdef", TypeError, "must be real number"),
    (lambda: None in T.Rect(0, 0, 1, 1), TypeError, "len"),
])
def test_bad_values_raise(call, kind, text):
    with pytest.raises(kind, match=text):
        call()


# --- pixmaps ----------------------------------------------------------------------------

COLORSPACES = {1: pymupdf.csGRAY, 2: pymupdf.csGRAY, 3: pymupdf.csRGB, 4: pymupdf.csRGB}


def png_chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks = 8, []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(kind + body), kind
        chunks.append((kind, body))
        pos += 12 + length
    assert pos == len(data) and chunks[0][0] == b"IHDR" and chunks[-1] == (b"IEND", b"")
    return chunks


def decode_png(data):
    """(width, height, colour type, pixels) of an 8-bit PNG, by hand."""
    chunks = png_chunks(data)
    width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert depth == 8 and interlace == 0
    n = {0: 1, 4: 2, 2: 3, 6: 4}[ctype]
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = width * n
    assert len(raw) == height * (stride + 1)
    out, prev = bytearray(), bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride if kind else 0):
            a = line[i - n] if i >= n else 0
            b, c = prev[i], (prev[i - n] if i >= n else 0)
            if kind == 1:
                pred = a
            elif kind == 2:
                pred = b
            elif kind == 3:
                pred = (a + b) >> 1
            else:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            line[i] = (line[i] + pred) & 255
        out += line
        prev = line
    return width, height, ctype, bytes(out)


def random_samples(size, seed):
    return random.Random(seed).randbytes(size)


@pytest.mark.parametrize("w, h, n, alpha", [(1, 1, 1, False), (3, 2, 1, False), (7, 5, 3, False),
                                             (4, 3, 2, True), (5, 4, 4, True), (2, 2, 4, False)])
def test_pixmap_attributes(w, h, n, alpha):
    samples = random_samples(w * h * n, w * h)
    ours = T.Pixmap(w, h, n, samples, alpha)
    cs = pymupdf.csCMYK if (n == 4 and not alpha) else COLORSPACES[n]
    theirs = pymupdf.Pixmap(cs, w, h, samples, alpha)
    assert (ours.width, ours.height, ours.w, ours.h, ours.n, ours.alpha, ours.stride) == \
        (theirs.width, theirs.height, theirs.w, theirs.h, theirs.n, theirs.alpha, theirs.stride)
    assert ours.samples == theirs.samples and type(ours.samples) is bytes
    assert ours.irect == theirs.irect == (0, 0, w, h)
    assert ours.rect == T.Rect(0, 0, w, h) and isinstance(ours.rect, T.Rect)
    assert ours.size == len(samples)
    # built from any bytes-like object
    assert T.Pixmap(w, h, n, bytearray(samples), alpha).samples == samples
    assert T.Pixmap(width=w, height=h, n=n, samples=memoryview(samples), alpha=alpha).samples == samples


@pytest.mark.parametrize("w, h, n", [(1, 1, 1), (13, 7, 1), (8, 9, 3), (640, 480, 3)])
def test_png_without_alpha_round_trips(w, h, n):
    samples = random_samples(w * h * n, n)
    png = T.Pixmap(w, h, n, samples, False).tobytes("png")
    assert decode_png(png) == (w, h, {1: 0, 3: 2}[n], samples)
    back = pymupdf.Pixmap(png)
    assert (back.width, back.height, back.n, back.alpha) == (w, h, n, 0)
    assert back.samples == samples


def test_png_of_a_large_image_spans_many_chunks():
    w, h = 900, 700
    samples = random_samples(w * h * 3, 7)   # incompressible: several IDAT chunks
    png = T.Pixmap(w, h, 3, samples, False).tobytes()
    assert sum(kind == b"IDAT" for kind, _ in png_chunks(png)) > 1
    assert pymupdf.Pixmap(png).samples == samples


@pytest.mark.parametrize("n", [2, 4])
def test_png_with_alpha_matches_pymupdf(n):
    # Every (colour, alpha) pair: samples with alpha are premultiplied, and
    # the file stores them straight, with MuPDF's own rounding, so the pixels
    # equal those of PyMuPDF's file for the same samples.
    pixels = bytearray()
    for a in range(256):
        for c in range(256):
            pixels += bytes([c, (c * 7) & 255, 255 - c][:n - 1]) + bytes([a])
    samples = bytes(pixels)
    ours = T.Pixmap(256, 256, n, samples, True).tobytes("png")
    theirs = pymupdf.Pixmap(COLORSPACES[n], 256, 256, samples, 1).tobytes("png")
    w, h, ctype, got = decode_png(ours)
    assert (w, h, ctype) == (256, 256, {2: 4, 4: 6}[n])
    assert got == decode_png(theirs)[3]
    assert got[n - 1::n] == samples[n - 1::n]            # alpha unchanged
    assert got[:n - 1] == bytes(n - 1)                   # alpha 0: colour 0
    back = pymupdf.Pixmap(ours)
    assert (back.n, back.alpha) == (n, 1)


def test_png_refuses_cmyk_and_other_formats_like_pymupdf():
    cmyk = T.Pixmap(2, 2, 4, bytes(16), False)
    with pytest.raises(ValueError) as ours:
        cmyk.tobytes("png")
    with pytest.raises(ValueError) as theirs:
        pymupdf.Pixmap(pymupdf.csCMYK, 2, 2, bytes(16), 0).tobytes("png")
    assert str(ours.value) == str(theirs.value) == "unsupported colorspace for 'png'"
    rgb = T.Pixmap(2, 2, 3, bytes(12), False)
    assert rgb.tobytes() == rgb.tobytes("PNG") == rgb.tobytes(output="png", jpg_quality=80)
    for fmt in ("jpg", "xyz", ""):
        with pytest.raises(ValueError, match=f"^Image format {fmt} not in \\('png',\\)$"):
            rgb.tobytes(fmt)
    with pytest.raises(TypeError):
        rgb.tobytes(3)


def test_save_to_paths(tmp_path):
    pix = T.Pixmap(5, 3, 3, random_samples(45, 1), False)
    png = pix.tobytes()
    folder = tmp_path / "译文 输出"
    folder.mkdir()
    target = folder / "第1页.png"
    assert pix.save(target) is None
    assert target.read_bytes() == png
    assert pymupdf.Pixmap(str(target)).samples == pix.samples
    pix.save(str(folder / "大写.PNG"))
    pix.save(bytes(folder / "字节.png"))
    pix.save(folder / "no-extension", output="png")
    pix.save(folder / ".png.hidden", output="PNG")
    for name in ("大写.PNG", "字节.png", "no-extension", ".png.hidden"):
        assert (folder / name).read_bytes() == png
    target.write_bytes(b"old content that is longer than the image" * 10)
    pix.save(target)
    assert target.read_bytes() == png                      # replaced, not appended to


@pytest.mark.parametrize("name, output, text", [
    ("page.jpg", None, "Image format jpg not in ('png',)"),
    ("page.xyz", None, "Image format xyz not in ('png',)"),
    ("page", None, "Image format  not in ('png',)"),
    (".png", None, "Image format  not in ('png',)"),     # a dot file, no extension
    ("page.png", "tiff", "Image format tiff not in ('png',)"),
])
def test_save_refuses_unknown_formats(tmp_path, name, output, text):
    pix = T.Pixmap(1, 1, 1, b"\0", False)
    with pytest.raises(ValueError) as err:
        pix.save(tmp_path / name, output=output)
    assert str(err.value) == text
    assert not (tmp_path / name).exists()


def test_save_reports_os_errors(tmp_path):
    pix = T.Pixmap(1, 1, 1, b"\0", False)
    missing = tmp_path / "没有这个目录" / "a.png"
    with pytest.raises(FileNotFoundError) as err:
        pix.save(missing)
    assert err.value.filename == str(missing)
    with pytest.raises(TypeError):
        pix.save(42)
    with pytest.raises(ValueError, match="unsupported colorspace"):
        T.Pixmap(1, 1, 4, bytes(4), False).save(tmp_path / "cmyk.png")
    assert not (tmp_path / "cmyk.png").exists()


@pytest.mark.parametrize("args, kind, text", [
    ((0, 2, 1, b"", False), ValueError, "width must be positive, got 0"),
    ((2, -1, 1, b"", False), ValueError, "height must be positive, got -1"),
    ((2 ** 31, 1, 1, b"", False), ValueError, "width must be at most 2147483647"),
    ((2 ** 70, 1, 1, b"", False), ValueError, "width must be at most 2147483647"),
    ((1, 1, 0, b"", False), ValueError, "n must be 1 to 5, got 0"),
    ((1, 1, 6, bytes(6), True), ValueError, "n must be 1 to 5, got 6"),
    ((1, 1, 5, bytes(5), False), ValueError, "without alpha, n must be 1, 3 or 4, got 5"),
    ((1, 1, 3, bytes(3), True), ValueError, "with alpha, n must be 2"),
    ((1, 1, 1, bytes(1), True), ValueError, "with alpha, n must be 2"),
    ((1, 1, 2, bytes(2), False), ValueError, "without alpha, n must be 1"),
    ((3, 2, 1, bytes(5), False), ValueError, "^bad samples length w=3 h=2 alpha=0 n=1 stride=3 size=5$"),
    ((3, 2, 1, bytes(7), False), ValueError, "bad samples length"),
    ((2 ** 30, 2 ** 30, 4, bytes(4), True), ValueError, "bad samples length"),
    ((2.0, 1, 1, bytes(2), False), TypeError, "integer"),
    ((1, 1, 1, [0], False), TypeError, "samples must be a bytes-like object, not list"),
    ((1, 1, 1, "a", False), TypeError, "samples must be a bytes-like object, not str"),
    ((1, 1, 1, b"\0"), TypeError, "Pixmap\\(\\) takes exactly 5 positional arguments \\(4 given\\)"),
])
def test_bad_pixmaps_raise(args, kind, text):
    with pytest.raises(kind, match=text):
        T.Pixmap(*args)


def test_bad_samples_message_is_pymupdfs():
    with pytest.raises(ValueError) as theirs:
        pymupdf.Pixmap(pymupdf.csGRAY, 3, 2, bytes(5), 0)
    with pytest.raises(ValueError) as ours:
        T.Pixmap(3, 2, 1, bytes(5), False)
    assert str(ours.value) == str(theirs.value)


# --- constants and colours ------------------------------------------------------------------

def test_constants():
    assert (T.CS_RGB, T.CS_GRAY, T.CS_CMYK) == ("rgb", "gray", "cmyk")
    assert (T.REDACT_IMAGE_NONE, T.REDACT_IMAGE_REMOVE, T.REDACT_IMAGE_PIXELS) == (0, 1, 2)
    assert (T.REDACT_LINE_ART_NONE, T.REDACT_LINE_ART_REMOVE_IF_COVERED,
            T.REDACT_LINE_ART_REMOVE_IF_TOUCHED) == (0, 1, 2)
    assert (T.TEXT_ALIGN_LEFT, T.TEXT_ALIGN_CENTER, T.TEXT_ALIGN_RIGHT, T.TEXT_ALIGN_JUSTIFY) == (0, 1, 2, 3)
    assert T.ANNOT_REDACT == 12 == pymupdf.PDF_ANNOT_REDACT


@pytest.mark.parametrize("value", [0, 0xFFFFFF, 0x123456, 0xFF8000, 0x7F7F7F, -1, 0x1FF0000, 2 ** 70 + 5, True])
def test_srgb_to_pdf(value):
    ours = T.srgb_to_pdf(value)
    assert type(ours) is tuple and ours == pymupdf.sRGB_to_pdf(value)
    assert all(0 <= c <= 1 for c in ours)
    with pytest.raises(TypeError):
        T.srgb_to_pdf(1.5)
