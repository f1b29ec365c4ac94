/*
 * Checks the numeric helpers of quarn::algebra against hand-worked values: angle wrapping,
 * clamping, sign and parity, quaternion angles, distances, 2D points, 4×4 homogeneous transforms,
 * roll-pitch-yaw conversion, rigid inverse, signed square root and seeded Gaussian draws.
 * Transform tests compose rotZ, rotX, rotY and trans, so each new expectation builds on those
 * already checked. toUblas copies Eigen results into fixed-size ublas matrices, so the ublas and
 * Eigen overloads can be compared on identical data. clockSeconds reads the same seconds-of-minute
 * value that the clock-seeded Gaussian test compares against.
 */
#include <quarn_algebra.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

using namespace quarn::algebra;

namespace
{
const double kPi = 3.141592653589793;
// Used for results that follow closed-form trigonometry, where only rounding separates them from
// the expected values.
const double kTolerance = 1e-12;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies any N×N matrix indexable as m(i, j) entry by entry, so N must not exceed the source's
// size.
template <int N, typename Eigenlike>
boost::numeric::ublas::bounded_matrix<double, N, N> toUblas(const Eigenlike& m)
{
  boost::numeric::ublas::bounded_matrix<double, N, N> result;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j)
      result(i, j) = m(i, j);
  return result;
}

// Returns only the seconds field of the local time of day, 0 to 59, not a running count.
int clockSeconds()
{
  return boost::posix_time::microsec_clock::local_time().time_of_day().seconds();
}
}  // namespace

// Required range is (-pi, pi]: -pi maps to +pi, and 1.5pi loses one full turn to give -0.5pi. For
// 1e6, 1e6 / 2pi ≈ 159154.94 rounds to 159155 turns; the 1e-9 tolerance allows for precision lost
// at that size.
TEST(NormalizeAngle, WrapsIntoHalfOpenInterval)
{
  const struct
  {
    double angle, expected;
  } cases[] = {
    { kPi, kPi },   { -kPi, kPi },  { 1.5 * kPi, -0.5 * kPi }, { -1.5 * kPi, 0.5 * kPi },      { 7, 7 - 2 * kPi },
    { 2 * kPi, 0 }, { 0.25, 0.25 }, { -20 * kPi - 0.5, -0.5 }, { 1e6, 1e6 - 159155 * 2 * kPi }
  };
  for (const auto& c : cases)
    EXPECT_NEAR(normalizeAngle(c.angle), c.expected, 1e-9) << c.angle;
}

// Exact equality here, not EXPECT_NEAR, so the boundary cannot drift by an ulp; -0.0 must come
// back as positive zero.
TEST(NormalizeAngle, BoundaryValuesAreExact)
{
  EXPECT_EQ(normalizeAngle(kPi), kPi);
  EXPECT_EQ(normalizeAngle(-kPi), kPi);
  EXPECT_EQ(normalizeAngle(-0.0), 0.0);
  EXPECT_FALSE(std::signbit(normalizeAngle(-0.0)));
}

TEST(NormalizeAngle, StaysInRangeAndKeepsDirection)
{
  // The 0.125 step is exactly representable, so the loop hits the same 1601 angles on every
  // platform; matching sine and cosine shows the wrapped angle points the same way.
  for (double angle = -100; angle <= 100; angle += 0.125)
  {
    const double wrapped = normalizeAngle(angle);
    EXPECT_GT(wrapped, -kPi) << angle;
    EXPECT_LE(wrapped, kPi) << angle;
    EXPECT_NEAR(std::sin(wrapped), std::sin(angle), 1e-9) << angle;
    EXPECT_NEAR(std::cos(wrapped), std::cos(angle), 1e-9) << angle;
  }
}

// Case {0, -1, -1} pins the order: with a negative threshold, 0 exceeds -1 and is capped there
// before any lower-bound test could raise it to +1. A NaN threshold fails both comparisons, so x
// passes through.
TEST(Saturate, ClampsWithUpperBoundFirst)
{
  const struct
  {
    double x, threshold, expected;
  } cases[] = { { 5, 2, 2 }, { -5, 2, -2 }, { 1, 2, 1 }, { 2, 2, 2 }, { -2, 2, -2 }, { 0, -1, -1 }, { 3, kNaN, 3 } };
  for (const auto& c : cases)
    EXPECT_EQ(saturate(c.x, c.threshold), c.expected) << c.x << " " << c.threshold;
  EXPECT_TRUE(std::isnan(saturate(kNaN, 1)));
}

// NaN and both zeros must give 0; the int cases at INT_MIN and INT_MAX show no overflow.
TEST(SignOf, DoubleAndIntOverloads)
{
  const struct
  {
    double n, expected;
  } doubles[] = { { 2.5, 1 }, { -0.25, -1 }, { 0.0, 0 }, { -0.0, 0 }, { kNaN, 0 } };
  for (const auto& c : doubles)
    EXPECT_EQ(signOf(c.n), c.expected) << c.n;
  const struct
  {
    int n, expected;
  } ints[] = { { 3, 1 }, { -3, -1 }, { 0, 0 }, { INT_MIN, -1 }, { INT_MAX, 1 } };
  for (const auto& c : ints)
    EXPECT_EQ(signOf(c.n), c.expected) << c.n;
}

// Negative odd values must count as odd, although n % 2 yields -1 for them in C++.
TEST(Parity, NegativeNumbersIncluded)
{
  const struct
  {
    int n;
    bool odd;
  } cases[] = { { -3, true }, { -2, false }, { 0, false }, { 7, true }, { INT_MIN, false }, { INT_MAX, true } };
  for (const auto& c : cases)
  {
    EXPECT_EQ(isOdd(c.n), c.odd) << c.n;
    EXPECT_EQ(isEven(c.n), !c.odd) << c.n;
  }
}

// A quaternion with sin(0.25) on one axis and cos(0.25) as w turns by 0.5 rad. These cases require
// roll to read z, pitch x and yaw y.
TEST(QuaternionAngles, EachFunctionReadsItsOwnAxis)
{
  const double s = std::sin(0.25), c = std::cos(0.25);
  const struct
  {
    double x, y, z, w, roll, pitch, yaw;
  } cases[] = { { 0, 0, s, c, 0.5, 0, 0 },
                { s, 0, 0, c, 0, 0.5, 0 },
                { 0, s, 0, c, 0, 0, 0.5 },
                { 0, 0, -s, c, -0.5, 0, 0 },
                { 0, 0, 0, 1, 0, 0, 0 } };
  for (const auto& q : cases)
  {
    EXPECT_NEAR(getRollFromQuaternion(q.x, q.y, q.z, q.w), q.roll, kTolerance);
    EXPECT_NEAR(getPitchFromQuaternion(q.x, q.y, q.z, q.w), q.pitch, kTolerance);
    EXPECT_NEAR(getYawFromQuaternion(q.x, q.y, q.z, q.w), q.yaw, kTolerance);
  }
}

TEST(QuaternionAngles, YawOfFarFromUnitQuaternionIsNaN)
{
  // Norm² is 8, far from 1; the expected result is NaN, not a clamped angle.
  EXPECT_TRUE(std::isnan(getYawFromQuaternion(0, 2, 0, 2)));
}

TEST(EuclideanDistance, TwoAndThreeDimensions)
{
  EXPECT_EQ(compute2dEuclideanDistance(0, 0, 3, 4), 5);
  EXPECT_EQ(compute2dEuclideanDistance(-1, 2, 2, -2), 5);
  EXPECT_EQ(compute3dEuclideanDistance(1, 2, 3, 1, 2, 3), 0);
  // Differences 2, 3 and 6 give exactly sqrt(49) = 7.
  EXPECT_EQ(compute3dEuclideanDistance(1, 2, 3, -1, -1, -3), 7);
}

TEST(CPoint2D, DefaultIsOriginAndDistanceFromOrigin)
{
  CPoint2D p;
  EXPECT_EQ(p.getX(), 0);
  EXPECT_EQ(p.getY(), 0);
  EXPECT_EQ(p.distance(), 0);
  p.setX(-3);
  p.setY(4);
  EXPECT_EQ(p.distance(), 5);
}

TEST(CPoint2D, OperatorsActComponentWise)
{
  const CPoint2D a(1.5, -2), b(0.5, 4);
  const struct
  {
    CPoint2D result;
    double x, y;
  } cases[] = { { a + b, 2, 2 }, { a - b, 1, -6 }, { a * 2.0, 3, -4 }, { a / 4.0, 0.375, -0.5 } };
  for (const auto& c : cases)
  {
    EXPECT_EQ(c.result.getX(), c.x);
    EXPECT_EQ(c.result.getY(), c.y);
  }
}

TEST(Rotation2D, TurnsCounterClockwise)
{
  const struct
  {
    double x, y, angle, ex, ey;
  } cases[] = { { 1, 0, kPi / 2, 0, 1 }, { 2, 1, kPi, -2, -1 }, { 0, 3, -kPi / 2, 3, 0 }, { 1, 1, 0, 1, 1 } };
  for (const auto& c : cases)
  {
    const CPoint2D turned = rotation2D(CPoint2D(c.x, c.y), c.angle);
    EXPECT_NEAR(turned.getX(), c.ex, kTolerance);
    EXPECT_NEAR(turned.getY(), c.ey, kTolerance);
  }
}

TEST(Transforms, HomogeniusPointFillsColumnZeroOnly)
{
  Eigen::Matrix4d expected = Eigen::Matrix4d::Zero();
  // Only column zero is filled, with the point and a homogeneous 1; the other twelve entries stay
  // zero.
  expected.col(0) << 1.5, -2, 3, 1;
  EXPECT_EQ(homogeniusPoint(1.5, -2, 3), expected);
}

TEST(Transforms, TransAndRotationsMovePointsWhereExpected)
{
  const struct
  {
    Eigen::Matrix4d t;
    // Each rotation leaves its own axis fixed and turns the next axis into the one after it.
    Eigen::Vector4d from, to;
  } cases[] = { { trans(1, 2, 3), { 4, 5, 6, 1 }, { 5, 7, 9, 1 } }, { rotZ(kPi / 2), { 1, 0, 0, 1 }, { 0, 1, 0, 1 } },
                { rotZ(kPi / 2), { 0, 0, 1, 1 }, { 0, 0, 1, 1 } },  { rotX(kPi / 2), { 0, 1, 0, 1 }, { 0, 0, 1, 1 } },
                { rotX(kPi / 2), { 1, 0, 0, 1 }, { 1, 0, 0, 1 } },  { rotY(kPi / 2), { 0, 0, 1, 1 }, { 1, 0, 0, 1 } },
                { rotY(kPi / 2), { 0, 1, 0, 1 }, { 0, 1, 0, 1 } } };
  for (const auto& c : cases)
    EXPECT_TRUE((c.t * c.from).isApprox(c.to, kTolerance)) << (c.t * c.from).transpose();
}

TEST(Transforms, DenHartIsProductOfItsElementaryTransforms)
{
  const struct
  {
    double alpha, a, theta, d;
  } cases[] = {
    { 0, 2, 0, 3 }, { 0.7, 0, 0, 0 }, { 0, 0, -1.1, 0 }, { 0.3, 1.5, 2.2, -0.4 }, { -2.5, -0.75, 0.9, 1.25 }
  };
  for (const auto& c : cases)
  {
    // The expected convention is Rz(theta), then Tz(d), then Tx(a), then Rx(alpha), multiplied in
    // that order.
    const Eigen::Matrix4d product = rotZ(c.theta) * trans(0, 0, c.d) * trans(c.a, 0, 0) * rotX(c.alpha);
    EXPECT_TRUE(denHart(c.alpha, c.a, c.theta, c.d).isApprox(product, kTolerance)) << c.alpha << " " << c.theta;
  }
}

TEST(RpyMatrix, IsYawPitchRollProductAndInvertsOverGrid)
{
  // Pitch stays inside (-pi/2, pi/2) and roll and yaw inside (-pi, pi), so the inverse has one
  // answer. ASSERT stops at the first failure instead of flooding the log over the whole
  // 2,041-point grid.
  for (double roll = -3; roll <= 3; roll += 0.5)
    for (double pitch = -1.5; pitch <= 1.5; pitch += 0.25)
      for (double yaw = -3; yaw <= 3; yaw += 0.5)
      {
        const Eigen::Matrix3d r = computeRpyMatrix(roll, pitch, yaw);
        const Eigen::Matrix3d product = (rotZ(yaw) * rotY(pitch) * rotX(roll)).topLeftCorner<3, 3>();
        ASSERT_TRUE(r.isApprox(product, kTolerance)) << roll << " " << pitch << " " << yaw;
        const Eigen::Vector3d angles = computeRpyInverseKinematics(r);
        ASSERT_TRUE(angles.isApprox(Eigen::Vector3d(roll, pitch, yaw), 1e-9)) << angles.transpose();
      }
}

TEST(RpyMatrix, UblasAndEigenInverseKinematicsAgree)
{
  for (double roll = -3; roll <= 3; roll += 1.5)
    for (double pitch = -1.5; pitch <= 1.5; pitch += 0.5)
      for (double yaw = -3; yaw <= 3; yaw += 1.5)
      {
        const Eigen::Matrix3d r = computeRpyMatrix(roll, pitch, yaw);
        const Eigen::Vector3d fromEigen = computeRpyInverseKinematics(r);
        // EXPECT_EQ demands bit-identical results from the two overloads, not just close ones.
        const BoundedVector3d fromUblas = computeRpyInverseKinematics(toUblas<3>(r));
        for (int i = 0; i < 3; ++i)
          EXPECT_EQ(fromUblas(i), fromEigen(i));
      }
}

TEST(Inverse, UndoesRigidTransformAndIgnoresRowThree)
{
  const Eigen::Matrix4d transforms[] = { trans(1, -2, 3) * rotZ(0.8), rotX(-1.2) * trans(0.5, 0, 4) * rotY(2.1),
                                         denHart(0.3, 1.5, 2.2, -0.4) };
  for (const Eigen::Matrix4d& t : transforms)
  {
    BoundedMatrix4d m = toUblas<4>(t);
    const Eigen::Matrix4d inv = inverse(m);
    EXPECT_TRUE((inv * t).isApprox(Eigen::Matrix4d::Identity(), kTolerance));
    EXPECT_TRUE((t * inv).isApprox(Eigen::Matrix4d::Identity(), kTolerance));
    // Rewriting the bottom row must not change the result, so only rows 0 to 2 are read.
    m(3, 0) = 7;
    m(3, 3) = -5;
    EXPECT_EQ(inverse(m), inv);
  }
}

TEST(SignedSqrt, KeepsSignPerElement)
{
  Eigen::VectorXd x(4);
  x << 4, -9, 0, 2.25;
  Eigen::VectorXd expected(4);
  expected << 2, -3, 0, 1.5;
  EXPECT_EQ(signedSqrt(x), expected);
  // NaN must survive, and an empty vector must give an empty result rather than fail.
  EXPECT_TRUE(std::isnan(signedSqrt(Eigen::VectorXd::Constant(1, kNaN))[0]));
  EXPECT_EQ(signedSqrt(Eigen::VectorXd()).size(), 0);
}

TEST(GaussianValue, DrawsOverManySeedsHaveTheRequestedMeanAndSigma)
{
  constexpr unsigned int DRAWS = 20000;
  // Five standard errors of the sample mean and variance of DRAWS standard normal values.
  const double meanTolerance = 5 / std::sqrt(DRAWS);
  const double varianceTolerance = 5 * std::sqrt(2.0 / DRAWS);
  const struct
  {
    double mean, sigma;
  } cases[] = { { 0, 1 }, { -2.5, 0.75 }, { 40, 12 } };
  for (const auto& c : cases)
  {
    double sum = 0;
    double squares = 0;
    for (unsigned int seed = 0; seed < DRAWS; ++seed)
    {
      // Standardising each draw lets one pair of tolerances serve every mean and sigma.
      const double standard = (detail::gaussianFromSeed(c.mean, c.sigma, seed) - c.mean) / c.sigma;
      sum += standard;
      squares += standard * standard;
    }
    const double mean = sum / DRAWS;
    EXPECT_NEAR(0.0, mean, meanTolerance) << c.mean << " " << c.sigma;
    // Sample variance taken as the mean of squares minus the squared mean.
    EXPECT_NEAR(1.0, squares / DRAWS - mean * mean, varianceTolerance) << c.mean << " " << c.sigma;
  }
}

TEST(GaussianValue, SeededFromTheSecondsOfTheClock)
{
  // Retry when the second changes during the call; two attempts in a row cannot both straddle a tick.
  for (int attempt = 0; attempt < 3; ++attempt)
  {
    const int before = clockSeconds();
    const double first = getGaussianValue(1.5, 2);
    const double second = getGaussianValue(1.5, 2);
    if (clockSeconds() != before)
      continue;
    EXPECT_EQ(first, second);
    // The draw must equal the one seeded with the clock's current second.
    EXPECT_EQ(first, detail::gaussianFromSeed(1.5, 2, before));
    return;
  }
  FAIL() << "the clock's second changed during every attempt";
}

TEST(GaussianValue, ZeroSigmaGivesMeanAndNegativeSigmaIsRejected)
{
  // Sigma 0 must return the mean exactly; a negative sigma must throw std::invalid_argument.
  EXPECT_EQ(getGaussianValue(2.5, 0), 2.5);
  EXPECT_THROW(getGaussianValue(0, -1), std::invalid_argument);
}
