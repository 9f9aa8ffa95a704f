import React from "react";
import { Composition } from "remotion";
import { VideoComp, sceneFrames } from "./Video.jsx";

const h = React.createElement;
const FPS = 30;

const SIZES = {
  "9:16": { width: 1080, height: 1920 },
  "16:9": { width: 1920, height: 1080 },
  "1:1": { width: 1080, height: 1080 },
};

// The frame size for an aspect; anything unknown is portrait.
const sizeFor = (aspect) => SIZES[aspect] || SIZES["9:16"];

// The whole video's frames: the scenes back to back, 30 when there are none.
const totalFrames = (scenes) => {
  if (!Array.isArray(scenes)) return FPS;
  const sum = scenes.reduce((n, s) => n + sceneFrames(s, FPS), 0);
  return sum === 0 ? FPS : sum;
};

export const RemotionRoot = () =>
  h(Composition, {
    id: "VideoComp",
    component: VideoComp,
    fps: FPS,
    width: 1080,
    height: 1920,
    durationInFrames: 300,
    defaultProps: { scenes: [], aspect: "9:16" },
    calculateMetadata: ({ props }) => ({ ...sizeFor(props.aspect), durationInFrames: totalFrames(props.scenes) }),
  });
