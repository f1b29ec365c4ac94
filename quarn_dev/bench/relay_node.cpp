// Bare pass-through in vehicle_bridge's place: each odometry message is answered with a navigation message built
// once, each behaviour response with a twist built once, both as large as the bridge's and sent on the same
// transport. The floor of what any bridge in a process of its own adds to a round trip.
#include <geometry_msgs/Twist.h>
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>

#include <quarn_common/BhResponse.h>
#include <quarn_common/NavigationData.h>

namespace
{
ros::Publisher navigationPub, commandPub;
quarn_common::NavigationData navigation;
geometry_msgs::Twist command;

void relayOdometry(const nav_msgs::Odometry::ConstPtr&)
{
  navigationPub.publish(navigation);
}

void relayResponse(const quarn_common::BhResponse::ConstPtr&)
{
  commandPub.publish(command);
}
}  // namespace

int main(int argc, char** argv)
{
  ros::init(argc, argv, "relay_node");
  navigation.header.frame_id = "odom";
  navigation.pose = { 0.3, -0.2, 2.5, 0.0, 0.0, 0.1 };

  ros::NodeHandle nh;
  navigationPub = nh.advertise<quarn_common::NavigationData>("navigator_data", 1);
  commandPub = nh.advertise<geometry_msgs::Twist>("cmd_vel", 1);
  const ros::TransportHints noDelay = ros::TransportHints().tcpNoDelay();
  ros::Subscriber odometrySub = nh.subscribe("odom", 1, relayOdometry, noDelay);
  ros::Subscriber responseSub = nh.subscribe("behavior_response", 1, relayResponse, noDelay);
  ros::spin();
  return 0;
}
