// Stand-in VnExpress pages: an article with its byline, paragraphs, comment
// counter and a comment box with a reply, a "Xem thêm" button that adds a
// comment, a reply link, a hidden link and a like link (window.clicks counts
// the expansions); and a home page of titles with their comment links.
export const ARTICLE = `<!doctype html><meta charset="utf-8"><title>bai</title>
<h1 class="title-detail">Tiêu đề</h1><p class="description">Mô tả</p><span class="date">Thứ năm</span>
<article class="fck_detail"><p class="Normal">Đoạn một</p><p class="Normal"> </p><p class="Normal">Đoạn hai</p>
<p class="Normal" style="text-align:right"><strong>Tác Giả</strong></p></article>
<span id="total_comment">1.234</span>
<div id="box_comment_vne">
 <div class="comment_item"><p class="full_content"><span class="txt-name"><a class="nickname">An</a></span>Hay quá</p>
  <span class="time-com">2h</span><div class="reactions-total"><span class="number">12</span></div>
  <div class="sub_comment"><div class="comment_item"><p class="content_less"><a class="nickname">Bình</a>Đồng ý</p>
   <span class="time-com">1h</span></div></div>
  <a class="view_all_reply" href="#" onclick="more(this);return false">Xem 2 trả lời khác</a></div>
 <button onclick="more(this)">Xem thêm ý kiến</button>
 <a href="#" style="display:none">Xem tất cả</a>
 <a href="#">Thích</a>
</div>
<script>
window.clicks = 0;
function more(el) {
  window.clicks += 1;
  const box = document.querySelector('#box_comment_vne');
  if (el.tagName === 'BUTTON') {
    box.insertAdjacentHTML('beforeend', '<div class="comment_item"><p class="full_content">Mới</p></div>');
  }
  el.remove();
}
</script>`;

export const HOME = `<!doctype html><meta charset="utf-8"><title>home</title>
<article><h3 class="title-news"><a href="/a.html">Bài A</a></h3><a href="/a.html#box_comment_vne">5</a></article>
<article><h3 class="title-news"><a href="/b.html">Bài B</a></h3><a href="/b.html#box_comment_vne">1.020</a></article>
<article><a href="/a.html#box_comment_vne">99</a></article>
<article><h3 class="title-news"><a href="/c.html">Bài C</a></h3><a href="/c.html#box_comment_vne"></a></article>`;
