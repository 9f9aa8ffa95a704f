// The stand-in site's post page for the extension's comment reads: the
// site's module loader with the comment queries' operation modules, a page
// whose own GraphQL requests carry a comment query (sent when the test asks,
// through `window.sendOwnCommentQuery`), and the /api/graphql/ answers of the
// four comment queries by depth and cursor, as lines of JSON.
export const POST_PATH = '/an.nguyen/posts/123456789/';
export const PAGE_FORM_TOKEN = 'PG';
export const OPERATIONS = {
  CommentListComponentsRootQuery: '7001',
  CommentsListComponentsPaginationQuery: '7002',
  Depth1CommentsListPaginationQuery: '7003',
  Depth2CommentsListPaginationQuery: '7004',
};

export function commentsPostPage() {
  const modules = {
    DTSGInitialData: { token: 'AB' },
    CurrentUserInitialData: { USER_ID: '1000' },
    LSD: { token: 'lsd-token' },
  };
  for (const [name, id] of Object.entries(OPERATIONS)) modules[`${name}_facebookRelayOperation`] = id;
  const own = new URLSearchParams({
    av: '1000', __user: '1000', __a: '1', __comet_req: '15', fb_dtsg: PAGE_FORM_TOKEN, lsd: 'page-lsd',
    __spin_r: '77', fb_api_caller_class: 'RelayModern', fb_api_req_friendly_name: 'CommentListComponentsRootQuery',
    server_timestamps: 'true', doc_id: '7001',
    variables: JSON.stringify({ id: 'own', __relay_internal__pv__SiteCommentFlagrelayprovider: 'on', other: 1 }),
  }).toString();
  return `<!doctype html><html><head><meta charset="utf-8"><title>Bài viết</title><script>
(() => {
  const modules = ${JSON.stringify(modules)};
  window.require = (name) => {
    if (!Object.prototype.hasOwnProperty.call(modules, name)) throw new Error('Requiring unknown module "' + name + '"');
    return modules[name];
  };
  window.sendOwnCommentQuery = () => {
    const x = new XMLHttpRequest();
    x.open('POST', '/api/graphql/');
    x.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');
    x.send(${JSON.stringify(own)});
  };
})();
</script></head><body><h1>Bài viết</h1></body></html>`;
}

const comment = (id, depth, parent, replies, extra = {}) => ({
  __typename: 'Comment',
  id: `Y29tbWVudDo${id}`,
  legacy_fbid: id,
  depth,
  body: { text: `Bình luận ${id}` },
  author: {
    id: `u${id}`, name: `Người ${id}`, url: `https://www.facebook.com/u${id}`,
    profile_picture_depth_0: { uri: `https://cdn.example/${id}-0.jpg` },
    profile_picture_depth_1: { uri: `https://cdn.example/${id}-1.jpg` },
  },
  created_time: 1709236800,
  comment_direct_parent: parent ? { legacy_fbid: parent } : null,
  feedback: {
    id: `fb-${id}`,
    reactors: { count_reduced: '1,2K', count: 1200 },
    replies_fields: { total_count: replies },
    expansion_info: { expansion_token: `tok-${id}` },
  },
  ...extra,
});

// The answer of one comment query, or null when the request is not one.
export function commentsReply(form, variables) {
  const name = form.fb_api_req_friendly_name || '';
  if (!Object.prototype.hasOwnProperty.call(OPERATIONS, name)) return null;
  if (variables.id === 'own') return { status: 200, lines: ['{"data":{}}'] };
  if (variables.id === 'limited') {
    return { status: 500, lines: [JSON.stringify({ errors: [{ message: 'Rate limit exceeded' }] })] };
  }
  if (name === 'CommentListComponentsRootQuery' || name === 'CommentsListComponentsPaginationQuery') {
    const more = name === 'CommentListComponentsRootQuery';
    const roots = more
      ? [comment('c1', 0, null, 2), comment('c2', 0, null, 0, { feedback: { id: 'fb-c2', reactors: { count: 7 } } })]
      : [comment('c3', 0, null, 0, { feedback: {} })];
    return {
      status: 200,
      lines: [
        JSON.stringify({ data: { node: { comment_rendering_instance_for_feed_location: { comments: {
          edges: roots.map((node) => ({ node })),
          page_info: more ? { end_cursor: 'r1', has_next_page: true } : { end_cursor: null, has_next_page: false },
          total_count: 3,
        } } } } }),
        // A streamed line repeating c1 with a newer text, and a preview reply.
        JSON.stringify({ label: 'stream', data: { ...comment('c1', 0, null, 2), body: { text: 'Bình luận c1 (sửa)' },
          preview: comment('c9', 1, 'c1', 0) } }),
      ],
    };
  }
  const depth = name === 'Depth1CommentsListPaginationQuery' ? 1 : 2;
  const after = depth === 1 ? variables.repliesAfterCursor : variables.subRepliesAfterCursor;
  const nodes = depth === 1 ? [comment(after ? 'c5' : 'c4', 1, 'c1', after ? 0 : 1)] : [comment('c6', 2, 'c4', 3)];
  return {
    status: 200,
    lines: [JSON.stringify({ data: { node: { replies_connection: {
      edges: nodes.map((node) => ({ node })),
      page_info: depth === 1 && !after ? { end_cursor: 'p1', has_next_page: true } : { end_cursor: null, has_next_page: false },
      count: depth === 1 ? 2 : 1,
    } } } })],
  };
}
