// Draws I420 pictures (BT.709, limited range) into a canvas: with WebGL from three luminance
// textures converted in the shader, or, where the browser has no WebGL, converted by script
// into a 2D canvas.
//   createRenderer(canvas) -> { kind: 'webgl' | '2d', draw(picture) -> bool }
// A picture is { width, height, data: Uint8Array, y, u, v: offsets into data, strideY, strideC }.
// Planes keep their padded strides: chroma planes are ceil(width / 2) x ceil(height / 2).

const vertexSource = `
attribute vec2 corner;
uniform vec2 scaleY;
uniform vec2 scaleC;
varying vec2 atY;
varying vec2 atC;
void main() {
  vec2 t = vec2((corner.x + 1.0) * 0.5, (1.0 - corner.y) * 0.5);
  atY = t * scaleY;
  atC = t * scaleC;
  gl_Position = vec4(corner, 0.0, 1.0);
}`;

const fragmentSource = `
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
uniform vec2 limit;
varying vec2 atY;
varying vec2 atC;
void main() {
  // Never between the last column and the padding after it.
  vec2 y = vec2(min(atY.x, limit.x), atY.y);
  vec2 c = vec2(min(atC.x, limit.y), atC.y);
  float l = 1.16438356 * (texture2D(planeY, y).r - 0.0627451);
  float u = texture2D(planeU, c).r - 0.50196078;
  float v = texture2D(planeV, c).r - 0.50196078;
  gl_FragColor = vec4(l + 1.79274107 * v, l - 0.21324861 * u - 0.53290933 * v, l + 2.11240179 * u, 1.0);
}`;

function fit(canvas, width, height) {
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
}

function compile(gl, type, source) {
  const shader = gl.createShader(type);
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  return gl.getShaderParameter(shader, gl.COMPILE_STATUS) ? shader : null;
}

function glRenderer(canvas) {
  let gl = null;
  try {
    gl = canvas.getContext('webgl', {
      alpha: false, antialias: false, depth: false, stencil: false, premultipliedAlpha: false, preserveDrawingBuffer: true,
    });
  } catch (e) {
    gl = null;
  }
  if (!gl) return null;
  let resources = null;
  let lost = false;

  const setUp = () => {
    const vertex = compile(gl, gl.VERTEX_SHADER, vertexSource);
    const fragment = compile(gl, gl.FRAGMENT_SHADER, fragmentSource);
    if (!vertex || !fragment) return null;
    const program = gl.createProgram();
    gl.attachShader(program, vertex);
    gl.attachShader(program, fragment);
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) return null;
    gl.useProgram(program);
    const corners = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, corners);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    const at = gl.getAttribLocation(program, 'corner');
    gl.enableVertexAttribArray(at);
    gl.vertexAttribPointer(at, 2, gl.FLOAT, false, 0, 0);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    const textures = ['planeY', 'planeU', 'planeV'].map((name, unit) => {
      const texture = gl.createTexture();
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(gl.TEXTURE_2D, texture);
      // The canvas has the picture's own size, so luma is sampled at its texel centres: the
      // nearest texel is exact and costs a software rasteriser a quarter of a blend.
      const filter = unit === 0 ? gl.NEAREST : gl.LINEAR;
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, filter);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, filter);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      gl.uniform1i(gl.getUniformLocation(program, name), unit);
      return { texture, width: 0, height: 0 };
    });
    return {
      textures,
      scaleY: gl.getUniformLocation(program, 'scaleY'),
      scaleC: gl.getUniformLocation(program, 'scaleC'),
      limit: gl.getUniformLocation(program, 'limit'),
      key: '',
    };
  };

  canvas.addEventListener('webglcontextlost', e => { e.preventDefault(); lost = true; resources = null; });
  canvas.addEventListener('webglcontextrestored', () => { lost = false; });

  // Reallocates a plane's texture only when its size changes; otherwise overwrites it.
  const upload = (unit, width, height, bytes) => {
    const t = resources.textures[unit];
    gl.activeTexture(gl.TEXTURE0 + unit);
    if (t.width !== width || t.height !== height) {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE, width, height, 0, gl.LUMINANCE, gl.UNSIGNED_BYTE, bytes);
      t.width = width;
      t.height = height;
    } else {
      gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, width, height, gl.LUMINANCE, gl.UNSIGNED_BYTE, bytes);
    }
  };

  return {
    kind: 'webgl',
    draw(p) {
      if (lost) return false;
      if (!resources) resources = setUp();
      if (!resources) return false;
      const chromaWidth = (p.width + 1) >> 1;
      const chromaHeight = (p.height + 1) >> 1;
      fit(canvas, p.width, p.height);
      const key = `${p.width}x${p.height}/${p.strideY}/${p.strideC}`;
      if (resources.key !== key) {
        resources.key = key;
        gl.viewport(0, 0, p.width, p.height);
        gl.uniform2f(resources.scaleY, p.width / p.strideY, 1);
        gl.uniform2f(resources.scaleC, chromaWidth / p.strideC, 1);
        gl.uniform2f(resources.limit, (p.width - 0.5) / p.strideY, (chromaWidth - 0.5) / p.strideC);
      }
      upload(0, p.strideY, p.height, p.data.subarray(p.y, p.y + p.strideY * p.height));
      upload(1, p.strideC, chromaHeight, p.data.subarray(p.u, p.u + p.strideC * chromaHeight));
      upload(2, p.strideC, chromaHeight, p.data.subarray(p.v, p.v + p.strideC * chromaHeight));
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
      gl.flush();
      return !gl.isContextLost();
    },
  };
}

function scriptRenderer(canvas) {
  const context = canvas.getContext('2d', { alpha: false });
  if (!context) return null;
  let image = null;
  return {
    kind: '2d',
    draw(p) {
      fit(canvas, p.width, p.height);
      if (!image || image.width !== p.width || image.height !== p.height) image = context.createImageData(p.width, p.height);
      const out = image.data;
      const d = p.data;
      let o = 0;
      for (let row = 0; row < p.height; row++) {
        const ly = p.y + row * p.strideY;
        const cr = (row >> 1) * p.strideC;
        for (let x = 0; x < p.width; x++) {
          const l = 298 * (d[ly + x] - 16) + 128;
          const u = d[p.u + cr + (x >> 1)] - 128;
          const v = d[p.v + cr + (x >> 1)] - 128;
          out[o] = (l + 459 * v) >> 8;
          out[o + 1] = (l - 55 * u - 136 * v) >> 8;
          out[o + 2] = (l + 541 * u) >> 8;
          out[o + 3] = 255;
          o += 4;
        }
      }
      context.putImageData(image, 0, 0);
      return true;
    },
  };
}

export function createRenderer(canvas) {
  return glRenderer(canvas) || scriptRenderer(canvas);
}
