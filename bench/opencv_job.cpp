// opencv_job INPUT.bmp OUTPUT.bmp: the emboss job as an OpenCV user would
// write it (imread, filter2D with the same kernel, offset and border, imwrite),
// on one thread like the library.
#include <stdio.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: opencv_job INPUT.bmp OUTPUT.bmp\n");
    return 2;
  }
  cv::setNumThreads(1);
  const cv::Mat image = cv::imread(argv[1], cv::IMREAD_UNCHANGED);
  if (image.empty() || image.type() != CV_8UC3) return 1;
  const cv::Mat kernel = (cv::Mat_<float>(3, 3) << -2, -1, 0, -1, 1, 1, 0, 1, 2);
  cv::Mat embossed;
  cv::filter2D(image, embossed, -1, kernel, cv::Point(-1, -1), 128, cv::BORDER_REPLICATE);
  return cv::imwrite(argv[2], embossed) ? 0 : 1;
}
